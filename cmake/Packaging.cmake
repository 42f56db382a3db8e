# `cpack -G DEB` (in the build folder) makes the Debian packages, one per
# install component of cmake/Install.cmake, named and split as Debian does:
#   libhwrt1                  hwrt          the runtime library libhwrt.so.1
#   libhwrt-dev               hwrt_dev      its headers, link, CMake and pkg-config files
#   libquenbright-display1    display       the package library
#   libquenbright-display-dev display_dev   its headers, link, CMake and pkg-config files
#   qbd-servicemanager        servicemanager  the daemon, its man page and systemd units
#   quenbright-display-tools  tools         qbd-iris, the interface definitions, completion,
#                                           the trace checker
#   quenbright-display-sample sample        the sample service, its unit, and the sample
#                                           implementation library (<libdir>/hw)
#   quenbright-display-doc    doc           share/doc/quenbright-display
# each with its copyright file and changelog in share/doc/<package>. Configure
# with -DCMAKE_INSTALL_PREFIX=/usr for a system package;
# scripts/check-package.sh builds them, runs lintian on them, unpacks them into
# a scratch root and runs what is in them.
set(QBD_PACKAGE_CONTACT "quenbright-display maintainers <quenbright-display@ovanu.example>" CACHE STRING
  "The Maintainer of the Debian packages (name <address>)")
set(QBD_PACKAGE_COPYRIGHT "2026-2027 ovanu" CACHE STRING "The copyright holder named in the packages' copyright file")
set(QBD_PACKAGE_LICENSE_FILE ${CMAKE_SOURCE_DIR}/dist/debian/license CACHE FILEPATH
  "The License paragraph of the packages' copyright file (Debian's machine-readable format)")

set(CPACK_PACKAGE_NAME quenbright-display)
set(CPACK_PACKAGE_VENDOR ovanu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QBD_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
# The prefix configured (scripts/check-package.sh configures /usr), so that
# the units' paths to the tools are where the packages put them.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Dependencies on the system's libraries from what the binaries link
# (dpkg-shlibdeps; the project's own libraries are found in the build tree and
# named below), and a shlibs file for each library package that lets later
# packages depend on this version or newer.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

string(TIMESTAMP QBD_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ ${QBD_PACKAGE_LICENSE_FILE} QBD_PACKAGE_LICENSE)
string(STRIP "${QBD_PACKAGE_LICENSE}" QBD_PACKAGE_LICENSE)
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/debian/changelog RESULT_VARIABLE qbd_gzip)
if(NOT qbd_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()

# qbd_debian_package(<component> <package> <section> <architecture> <depends>
#                    <summary> <description>)
set(CPACK_COMPONENTS_ALL)
function(qbd_debian_package component name section arch depends summary description)
  string(TOUPPER "${component}" var)
  string(REPLACE "-" "_" var "${var}")
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  if(arch STREQUAL "all")
    set(CPACK_DEBIAN_${var}_PACKAGE_ARCHITECTURE all PARENT_SCOPE)
  endif()
  if(depends)
    set(CPACK_DEBIAN_${var}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  endif()
  set(CPACK_COMPONENT_${var}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  # Debian's files of each package, for the packages only: a plain
  # `cmake --install` of every component leaves them out.
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(qbd_runtime "libhwrt1 (>= ${PROJECT_VERSION})")
set(qbd_display "libquenbright-display1 (>= ${PROJECT_VERSION})")
qbd_debian_package(hwrt libhwrt1 libs any ""
  "runtime of the quenbright-display interface library"
  "Parcels, binders over Unix sockets with a shared-memory channel, the thread\n\
pool, the service manager client, trace and log: what every program of an\n\
interface package links.")
qbd_debian_package(hwrt_dev libhwrt-dev libdevel any "libhwrt1 (= ${PROJECT_VERSION})"
  "runtime of the quenbright-display interface library (development files)"
  "The headers of libhwrt, its link library, the CMake package\n\
find_package(QuenbrightDisplay COMPONENTS hwrt) and hwrt.pc.")
qbd_debian_package(display libquenbright-display1 libs any "${qbd_runtime}"
  "interface library of vendor.ovanu.hardware.quenbright_display@1.0"
  "The IIris and IIrisCallback interfaces: proxies, stubs, passthrough wrappers\n\
and the service lookup.")
qbd_debian_package(display_dev libquenbright-display-dev libdevel any
  "libquenbright-display1 (= ${PROJECT_VERSION}), libhwrt-dev (= ${PROJECT_VERSION})"
  "IIris interface library (development files)"
  "The headers of IIris and IIrisCallback, the link library, the CMake package\n\
find_package(QuenbrightDisplay COMPONENTS display) and quenbright-display.pc.")
qbd_debian_package(servicemanager qbd-servicemanager admin any ""
  "service manager daemon of IIris services and clients"
  "qbd-servicemanager serves one user's (or, with --system, the machine's)\n\
registrations and lookups; with its systemd socket and service units.")
qbd_debian_package(tools quenbright-display-tools devel any "${qbd_runtime}, ${qbd_display}, python3"
  "command-line client of IIris services"
  "qbd-iris calls, watches, describes, monitors, captures and replays IIris\n\
services. With the interface definitions, bash completion and the trace file\n\
checker check_trace.py (in share/quenbright-display).")
qbd_debian_package(sample quenbright-display-sample misc any
  "${qbd_runtime}, ${qbd_display}, qbd-servicemanager (>= ${PROJECT_VERSION})"
  "sample IIris service and implementation"
  "qbd-iris-service serves the sample IIris model, with a systemd unit\n\
template. The sample implementation library, in <libdir>/hw, is what a\n\
passthrough lookup loads into the caller's process.")
qbd_debian_package(doc quenbright-display-doc doc all ""
  "documentation of the quenbright-display interface library"
  "How to write a service and a client; the transport, the service manager,\n\
the settings, tracing, observing and deploying.")

# The client finds services through the daemon; alone it can only load an
# implementation into itself.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "qbd-servicemanager (>= ${PROJECT_VERSION})")
# The library packages run ldconfig through dpkg's trigger, not scripts.
foreach(var HWRT DISPLAY)
  set(CPACK_DEBIAN_${var}_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/debian/triggers)
endforeach()
include(CPack)
