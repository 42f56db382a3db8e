# `cmake --install` lays out, under the prefix:
#   include/              the package's vendor/ tree and the runtime's hwrt/
#   <libdir>/             libhwrt.so.1 (-> .so.1.0.0, libhwrt.so for linking)
#                         and vendor.ovanu.hardware.quenbright_display@1.0.so.1
#                         (the same)
#   <libdir>/hw/          the sample passthrough implementation (the runtime
#                         looks there, next to itself)
#   bin/                  the daemon and the tools
#   <libdir>/cmake/QuenbrightDisplay/  find_package(QuenbrightDisplay
#                         [COMPONENTS hwrt display]): quenbright::hwrt,
#                         quenbright::display
#   <libdir>/pkgconfig/   hwrt.pc (the runtime alone), quenbright-display.pc
#   share/doc/quenbright-display/  the documentation, laid out as in the checkout
#   share/quenbright-display/  the interface definitions, check_trace.py
#   lib/systemd/user/, lib/systemd/system/, lib/sysusers.d/  the systemd
#                         units of the user and the system bus
#                         (cmake/SystemdUnits.cmake)
# Installed binaries find their libraries relative to themselves, so a prefix
# can be moved as a whole. Every file belongs to one install component, the
# Debian package it goes into (cmake/Packaging.cmake): hwrt, hwrt_dev, display,
# display_dev, servicemanager, tools, sample, doc.
include(CMakePackageConfigHelpers)
set(QBD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuenbrightDisplay)
set(QBD_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/quenbright-display)
set(QBD_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quenbright-display)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/runtime/include/ ${CMAKE_BINARY_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT hwrt_dev FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${QBD_PUBLIC_INCLUDE_DIR}/ ${QBD_GEN_INCLUDE_DIR}/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT display_dev FILES_MATCHING PATTERN "*.h")

# The generator component (in the package library's -dev files): qbd-gen, the
# generic binding code the generated code builds on (flat, included by bare
# names) and this package's internal generated headers (its method tables),
# for packages whose interfaces extend or use this one's
# (hwrt_add_interface_package, cmake/QuenbrightDisplayGenerator.cmake).
set_target_properties(qbd-gen PROPERTIES INSTALL_RPATH "")
install(TARGETS qbd-gen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT display_dev)
set(qbd_binding_headers "")
foreach(dir ${QBD_BINDING_DIRS})
  file(GLOB headers ${dir}/*.h)
  list(APPEND qbd_binding_headers ${headers})
endforeach()
install(FILES ${qbd_binding_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenbright-display-binding
  COMPONENT display_dev)
install(DIRECTORY ${QBD_GEN_INTERNAL_DIR}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenbright-display-internal
  COMPONENT display_dev FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/cmake/InterfacePackage.cmake ${CMAKE_SOURCE_DIR}/cmake/QuenbrightDisplayGenerator.cmake
  DESTINATION ${QBD_INSTALL_CMAKEDIR} COMPONENT display_dev)

# One export set per component, so that a program can ask for the runtime
# alone.
install(TARGETS hwrt EXPORT QuenbrightDisplayHwrtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hwrt NAMELINK_COMPONENT hwrt_dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set_target_properties(quenbright_display PROPERTIES EXPORT_NAME display INSTALL_RPATH "$ORIGIN")
install(TARGETS quenbright_display EXPORT QuenbrightDisplayDisplayTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT display NAMELINK_COMPONENT display_dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QuenbrightDisplayHwrtTargets NAMESPACE quenbright:: DESTINATION ${QBD_INSTALL_CMAKEDIR}
  COMPONENT hwrt_dev)
install(EXPORT QuenbrightDisplayDisplayTargets NAMESPACE quenbright:: DESTINATION ${QBD_INSTALL_CMAKEDIR}
  COMPONENT display_dev)

# Shared libraries of display/impl/ are passthrough implementations, loaded by
# name.
if(EXISTS ${CMAKE_SOURCE_DIR}/display/impl/CMakeLists.txt)
  get_property(qbd_impl_targets DIRECTORY ${CMAKE_SOURCE_DIR}/display/impl PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${qbd_impl_targets})
    get_target_property(qbd_type ${t} TYPE)
    if(qbd_type STREQUAL "SHARED_LIBRARY" OR qbd_type STREQUAL "MODULE_LIBRARY")
      set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
      install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/hw COMPONENT sample)
      # The build tree has the installed layout too: lib/hw/<file> points to
      # the library built in lib/, where the tests load it by path.
      get_target_property(qbd_prefix ${t} PREFIX)
      get_target_property(qbd_name ${t} OUTPUT_NAME)
      get_target_property(qbd_suffix ${t} SUFFIX)
      if(NOT qbd_prefix)
        set(qbd_prefix "")
      endif()
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib/hw)
      file(CREATE_LINK ../${qbd_prefix}${qbd_name}${qbd_suffix}
        ${CMAKE_BINARY_DIR}/lib/hw/${qbd_prefix}${qbd_name}${qbd_suffix} SYMBOLIC)
    endif()
  endforeach()
endif()

set(QBD_TOOLS qbd-servicemanager qbd-iris-service qbd-iris)
# The install component (and Debian package, cmake/Packaging.cmake) of each.
set(qbd_component_qbd-servicemanager servicemanager)
set(qbd_component_qbd-iris-service sample)
set(qbd_component_qbd-iris tools)
foreach(t ${QBD_TOOLS})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${qbd_component_${t}})
  endif()
endforeach()

# ---- CMake package --------------------------------------------------------
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QuenbrightDisplayConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/QuenbrightDisplayConfig.cmake INSTALL_DESTINATION ${QBD_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR QBD_INSTALL_DATADIR)
# Accepts any 1.x request, ranges included (find_package(... 1.0...1.9)).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/QuenbrightDisplayConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/QuenbrightDisplayConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/QuenbrightDisplayConfigVersion.cmake DESTINATION ${QBD_INSTALL_CMAKEDIR}
  COMPONENT hwrt_dev)

# ---- pkg-config -----------------------------------------------------------
# The .pc files find the prefix from their own place, so that
# `cmake --install --prefix <elsewhere>` gives working files too.
file(RELATIVE_PATH QBD_PC_PREFIX_FROM_PCDIR /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" QBD_PC_PREFIX_FROM_PCDIR "${QBD_PC_PREFIX_FROM_PCDIR}")
foreach(pc "hwrt;hwrt_dev" "quenbright-display;display_dev")
  list(GET pc 1 component)
  list(GET pc 0 pc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/cmake/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT ${component})
endforeach()

# ---- documentation and interface definitions ------------------------------
# The pages keep the checkout's layout, so that their links work where they
# are installed.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${QBD_INSTALL_DOCDIR} COMPONENT doc)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${QBD_INSTALL_DOCDIR}/docs COMPONENT doc
  FILES_MATCHING PATTERN "*.md")
foreach(dir runtime bench)
  install(FILES ${CMAKE_SOURCE_DIR}/${dir}/README.md DESTINATION ${QBD_INSTALL_DOCDIR}/${dir} COMPONENT doc)
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/display/definitions/ DESTINATION ${QBD_INSTALL_DATADIR}/interface
  COMPONENT tools)
# The checker of trace files (docs/tracing.md).
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tests/e2e/check_trace.py DESTINATION ${QBD_INSTALL_DATADIR} COMPONENT tools)

# ---- man pages, completion, systemd units ---------------------------------
include(${CMAKE_SOURCE_DIR}/cmake/ManPages.cmake)
# Each tool's completion goes with the tool's component.
foreach(t ${QBD_TOOLS})
  install(FILES ${CMAKE_SOURCE_DIR}/dist/completion/${t} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    COMPONENT ${qbd_component_${t}})
endforeach()

include(${CMAKE_SOURCE_DIR}/cmake/SystemdUnits.cmake)

# The build tree has the installed share/ layout for the definitions too, so
# that `build/bin/qbd-iris describe` finds them.
file(GLOB qbd_definitions ${CMAKE_SOURCE_DIR}/display/definitions/*.txt)
foreach(f ${qbd_definitions})
  get_filename_component(name ${f} NAME)
  configure_file(${f} ${CMAKE_BINARY_DIR}/${QBD_INSTALL_DATADIR}/interface/${name} COPYONLY)
endforeach()
