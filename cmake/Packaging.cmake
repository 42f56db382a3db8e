# `cpack -G DEB` (in the build folder) makes one Debian package,
# quenbright-display_<version>_<arch>.deb, of everything `cmake --install`
# lays out: the runtime, the package library, the sample implementation, the
# tools, their man pages, completion and systemd units, the headers and the
# CMake and pkg-config files, under CMAKE_INSTALL_PREFIX (configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a system package). scripts/check-package.sh builds it,
# unpacks it into a scratch root and runs what is in it.
set(CPACK_PACKAGE_NAME quenbright-display)
set(CPACK_PACKAGE_VENDOR ovanu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "IIris display interface library, its runtime, service manager daemon and tools")
set(CPACK_PACKAGE_DESCRIPTION
  "The interface library of vendor.ovanu.hardware.quenbright_display@1.0 (IIris, IIrisCallback) with its\n\
runtime libhwrt (parcels, binders over Unix sockets, thread pool, service manager, trace, log), the\n\
service manager daemon qbd-servicemanager, the sample service qbd-iris-service and the client qbd-iris.")
set(CPACK_PACKAGE_CONTACT "quenbright-display maintainers <quenbright-display@localhost>")
set(CPACK_GENERATOR DEB)
# The prefix configured (scripts/check-package.sh configures /usr), so that
# the units' paths to the tools are where the package puts them.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies from the libraries the binaries link (dpkg-shlibdeps), and a
# shlibs file and ldconfig trigger for libhwrt.so.1.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
