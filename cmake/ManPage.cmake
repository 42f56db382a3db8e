# Writes a man page of a tool from what the tool itself prints, so that the
# page never drifts from --help:
#   cmake -DTOOL=<path> -DNAME=<name> -DSUMMARY=<one line> -DVERSION=<v>
#         [-DCOMMANDS=<c1;c2>] [-DSEE_ALSO=<a(1);b(1)>] -DOUT=<file> -P ManPage.cmake
# The page has NAME, SYNOPSIS (the usage lines), DESCRIPTION (the rest of
# --help, kept as laid out), COMMANDS (`<tool> help <c>` for each command
# given), VERSION and SEE ALSO.
foreach(var TOOL NAME SUMMARY VERSION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPage.cmake: ${var} is not set")
  endif()
endforeach()

# The help text names the socket folder; show it as the setting it comes
# from, not as the folder of whoever built the page.
set(ENV{XDG_RUNTIME_DIR} "$XDG_RUNTIME_DIR")
unset(ENV{HWRT_SOCKET_DIR})

function(qbd_tool_output out)
  execute_process(COMMAND ${TOOL} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc TIMEOUT 30)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ManPage.cmake: '${TOOL} ${ARGN}' exited with ${rc}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Roff needs backslashes escaped, minus signs marked, and no line that starts
# with a control character.
function(qbd_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

qbd_tool_output(help --help)
# Usage lines: the first line and the indented ones that follow it.
string(REGEX MATCH "^usage: [^\n]*\n(       [^\n]*\n)*" usage "${help}")
string(LENGTH "${usage}" usage_length)
string(SUBSTRING "${help}" ${usage_length} -1 description)
string(REGEX REPLACE "(^|\n)usage: " "\\1" usage "${usage}")
string(REGEX REPLACE "(^|\n)       " "\\1" usage "${usage}")
string(STRIP "${description}" description)

string(TOUPPER "${NAME}" title)
# SOURCE_DATE_EPOCH, when set, fixes the date (reproducible builds).
string(TIMESTAMP month "%B %Y" UTC)
qbd_roff(summary "${SUMMARY}")
qbd_roff(usage "${usage}")
qbd_roff(description "${description}")
set(page ".TH ${title} 1 \"${month}\" \"quenbright-display ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${summary}\n")
string(APPEND page ".SH SYNOPSIS\n.nf\n${usage}.fi\n")
string(APPEND page ".SH DESCRIPTION\n.nf\n${description}\n.fi\n")
string(APPEND page ".PP\n\\fB\\-\\-version\\fR prints the version of the tool and of the runtime library.\n")
if(COMMANDS)
  string(APPEND page ".SH COMMANDS\n")
  foreach(command ${COMMANDS})
    qbd_tool_output(text help ${command})
    string(STRIP "${text}" text)
    qbd_roff(text "${text}")
    string(APPEND page ".SS ${command}\n.nf\n${text}\n.fi\n")
  endforeach()
endif()
string(APPEND page ".SH FILES\n")
string(APPEND page "The settings of every tool and of the runtime are described in\n")
string(APPEND page ".IR settings.md ,\nin the documentation folder\n.IR share/doc/quenbright\\-display\n")
string(APPEND page "of the installation.\n")
if(SEE_ALSO)
  list(JOIN SEE_ALSO ", " see_also)
  qbd_roff(see_also "${see_also}")
  string(APPEND page ".SH SEE ALSO\n${see_also}\n")
endif()
file(WRITE "${OUT}" "${page}")
