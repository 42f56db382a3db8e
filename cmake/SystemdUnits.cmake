# The systemd units. They name the tools by absolute path, so each is made
# when `cmake --install` (or CPack) runs, for the prefix it installs to:
# `cmake --install build --prefix P` gives units that run P/bin/….
#   lib/systemd/user/    the user bus: the daemon's socket and service, and a
#                        template for the sample service
#   lib/systemd/system/  the system bus (docs/multi-user.md): the daemon, and
#                        a template for the sample service
#   lib/sysusers.d/      the system units' users
# Every service shares the sandbox of dist/systemd/sandbox.conf.
set(QBD_SYSTEMD_USER_UNIT_DIR lib/systemd/user CACHE STRING
  "Where the systemd user units are installed, relative to the prefix")
set(QBD_SYSTEMD_SYSTEM_UNIT_DIR lib/systemd/system CACHE STRING
  "Where the systemd system units are installed, relative to the prefix")
set(QBD_SYSUSERS_DIR lib/sysusers.d CACHE STRING
  "Where the system units' sysusers.d files are installed, relative to the prefix")

set(qbd_units ${CMAKE_SOURCE_DIR}/dist/systemd)

# Installs the unit made from template (<name>.in) at install time into
# destination, as part of component.
function(qbd_install_unit template destination component)
  get_filename_component(name ${template} NAME_WLE)
  set(made ${CMAKE_BINARY_DIR}/systemd/${destination}/${name})
  install(CODE "set(QBD_UNIT_TEMPLATE \"${template}\")
set(QBD_UNIT_MADE \"${made}\")
set(QBD_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(QBD_UNIT_SANDBOX_FILE \"${qbd_units}/sandbox.conf\")
include(\"${CMAKE_SOURCE_DIR}/cmake/MakeUnit.cmake\")" COMPONENT ${component})
  install(FILES ${made} DESTINATION ${destination} COMPONENT ${component})
endfunction()

install(FILES ${qbd_units}/qbd-servicemanager.socket DESTINATION ${QBD_SYSTEMD_USER_UNIT_DIR}
  COMPONENT servicemanager)
qbd_install_unit(${qbd_units}/qbd-servicemanager.service.in ${QBD_SYSTEMD_USER_UNIT_DIR} servicemanager)
qbd_install_unit(${qbd_units}/qbd-iris-service@.service.in ${QBD_SYSTEMD_USER_UNIT_DIR} sample)
qbd_install_unit(${qbd_units}/system/qbd-servicemanager.service.in ${QBD_SYSTEMD_SYSTEM_UNIT_DIR} servicemanager)
qbd_install_unit(${qbd_units}/system/qbd-iris-service@.service.in ${QBD_SYSTEMD_SYSTEM_UNIT_DIR} sample)
install(FILES ${qbd_units}/system/qbd-servicemanager.sysusers DESTINATION ${QBD_SYSUSERS_DIR}
  RENAME qbd-servicemanager.conf COMPONENT servicemanager)
install(FILES ${qbd_units}/system/qbd-iris-service.sysusers DESTINATION ${QBD_SYSUSERS_DIR}
  RENAME qbd-iris-service.conf COMPONENT sample)
