# Man pages of the tools, written at build time from their --help
# (cmake/ManPage.cmake), installed compressed in share/man/man1, each with its
# tool's install component.
set(QBD_MAN_DIR ${CMAKE_BINARY_DIR}/man/man1)
set(qbd_summary_qbd-servicemanager "the service manager daemon of one user's IIris services and clients")
set(qbd_summary_qbd-iris-service "the sample IIris service")
set(qbd_summary_qbd-iris "call IIris and any service of an installed interface from the command line")
set(qbd_summary_qbd-gen "write an interface package's code from its definition texts")
# qbd-gen goes with the package library's development files; it does not run
# on the runtime, so none of the runtime's settings is its.
set(qbd_component_qbd-gen display_dev)
set(qbd_settings_qbd-gen "")
set(qbd_man_tools ${QBD_TOOLS} qbd-gen)
foreach(t ${QBD_TOOLS})
  set(qbd_settings_${t} ${CMAKE_SOURCE_DIR}/docs/settings.md)
endforeach()
set(qbd_commands_qbd-iris call set get panel batch register watch info describe list monitor waits capture replay)
set(qbd_man_pages)
foreach(t ${qbd_man_tools})
  if(NOT TARGET ${t})
    continue()
  endif()
  set(see_also)
  foreach(other ${qbd_man_tools})
    if(NOT other STREQUAL t AND TARGET ${other})
      list(APPEND see_also "${other}(1)")
    endif()
  endforeach()
  set(page ${QBD_MAN_DIR}/${t}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${t}> -DNAME=${t} "-DSUMMARY=${qbd_summary_${t}}"
      -DVERSION=${PROJECT_VERSION} "-DSETTINGS=${qbd_settings_${t}}"
      "-DCOMMANDS=${qbd_commands_${t}}" "-DSEE_ALSO=${see_also}" -DOUT=${page}
      -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${t} ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake ${CMAKE_SOURCE_DIR}/docs/settings.md
    COMMENT "Man page ${t}.1"
    VERBATIM)
  list(APPEND qbd_man_pages ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${qbd_component_${t}})
endforeach()
if(qbd_man_pages)
  add_custom_target(qbd_man_pages ALL DEPENDS ${qbd_man_pages})
endif()
