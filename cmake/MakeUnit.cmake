# Run by `cmake --install` (cmake/SystemdUnits.cmake): makes the unit
# QBD_UNIT_MADE from QBD_UNIT_TEMPLATE for the prefix being installed to,
# with the shared sandbox of QBD_UNIT_SANDBOX_FILE in place of
# @QBD_UNIT_SANDBOX@ and the tools' folder in place of @QBD_BINDIR@.
if(IS_ABSOLUTE "${QBD_UNIT_BINDIR}")
  set(QBD_BINDIR "${QBD_UNIT_BINDIR}")
else()
  set(QBD_BINDIR "${CMAKE_INSTALL_PREFIX}/${QBD_UNIT_BINDIR}")
endif()
file(READ "${QBD_UNIT_SANDBOX_FILE}" QBD_UNIT_SANDBOX)
string(STRIP "${QBD_UNIT_SANDBOX}" QBD_UNIT_SANDBOX)
configure_file("${QBD_UNIT_TEMPLATE}" "${QBD_UNIT_MADE}" @ONLY)
