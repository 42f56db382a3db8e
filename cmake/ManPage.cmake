# Writes a man page of a tool from what the tool itself prints, so that the
# page never drifts from --help:
#   cmake -DTOOL=<path> -DNAME=<name> -DSUMMARY=<one line> -DVERSION=<v>
#         [-DSETTINGS=<docs/settings.md>] [-DCOMMANDS=<c1;c2>] [-DSEE_ALSO=<a(1);b(1)>]
#         -DOUT=<file.1.gz> -P ManPage.cmake
# The page has NAME, SYNOPSIS (the usage lines), DESCRIPTION (the rest of
# --help, kept as laid out), COMMANDS (`<tool> help <c>` for each command
# given), EXIT STATUS (the help's "exit status:" paragraph, which every tool
# must have), ENVIRONMENT (the runtime's settings, from the table of
# docs/settings.md, for a tool that runs on the runtime: SETTINGS given;
# else that it reads none), FILES and SEE ALSO. It is written compressed, as man
# pages are installed.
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
# The exit status paragraph gets its own section; the help's pointer to the
# settings is what ENVIRONMENT holds.
string(REGEX REPLACE "(^|\n)settings:[^\n]*\n([^\n]+\n)*" "\\1" description "${description}")
if(NOT description MATCHES "(^|\n)(exit status:[^\n]*\n([^\n]+\n)*)")
  message(FATAL_ERROR "ManPage.cmake: '${TOOL} --help' has no 'exit status:' paragraph")
endif()
set(exit_status "${CMAKE_MATCH_2}")
string(REPLACE "${exit_status}" "" description "${description}")
string(REGEX REPLACE "^exit status: *\n?" "" exit_status "${exit_status}")
string(STRIP "${description}" description)
string(STRIP "${exit_status}" exit_status)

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
if(SETTINGS)
  string(APPEND page ".PP\n\\fB\\-\\-version\\fR prints the version of the tool and of the runtime library.\n")
else()
  string(APPEND page ".PP\n\\fB\\-\\-version\\fR prints the version of the tool.\n")
endif()
if(COMMANDS)
  string(APPEND page ".SH COMMANDS\n")
  foreach(command ${COMMANDS})
    qbd_tool_output(text help ${command})
    string(STRIP "${text}" text)
    qbd_roff(text "${text}")
    string(APPEND page ".SS ${command}\n.nf\n${text}\n.fi\n")
  endforeach()
endif()
qbd_roff(exit_status "${exit_status}")
string(APPEND page ".SH EXIT STATUS\n.nf\n${exit_status}\n.fi\n")

# ENVIRONMENT: each row of the runtime's table in settings.md, as
# "| `NAME` | values | default | what it does | when it is read |".
set(settings_text "")
if(SETTINGS)
  file(READ "${SETTINGS}" settings_text)
endif()
# A cell's ";" is no list separator here.
string(REPLACE ";" "@SEMICOLON@" settings_text "${settings_text}")
string(REPLACE "\n" ";" settings_lines "${settings_text}")
set(in_runtime_table FALSE)
set(environment "")
foreach(line IN LISTS settings_lines)
  if(line MATCHES "^## ")
    string(FIND "${line}" "## Runtime" at)
    if(at EQUAL 0)
      set(in_runtime_table TRUE)
    else()
      set(in_runtime_table FALSE)
    endif()
    continue()
  endif()
  if(NOT in_runtime_table OR NOT line MATCHES "^\\| `([A-Z_]+)` \\|")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  # Markdown to text: a link becomes its words and the page (beside
  # settings.md), code loses its quotes.
  string(REGEX REPLACE "\\[([^]]*)\\]\\(([^)#]*)[^)]*\\)" "\\1 (docs/\\2)" line "${line}")
  string(REPLACE "`" "" line "${line}")
  string(REPLACE "\\|" "@BAR@" line "${line}")
  string(REGEX REPLACE "^\\| *" "" line "${line}")
  string(REGEX REPLACE " *\\|$" "" line "${line}")
  string(REGEX REPLACE " *\\| *" ";" cells "${line}")
  list(LENGTH cells n)
  if(NOT n EQUAL 5)
    message(FATAL_ERROR "ManPage.cmake: the row of ${name} in ${SETTINGS} has ${n} cells, not 5")
  endif()
  list(GET cells 1 values)
  list(GET cells 2 default)
  list(GET cells 3 what)
  list(GET cells 4 read)
  set(text "${what} Values: ${values}. Default: ${default}. Read: ${read}.")
  string(REPLACE "@BAR@" "|" text "${text}")
  string(REPLACE "@SEMICOLON@" ";" text "${text}")
  string(REPLACE ".. " ". " text "${text}")
  qbd_roff(text "${text}")
  string(APPEND environment ".TP\n.B ${name}\n${text}\n")
endforeach()
if(SETTINGS AND environment STREQUAL "")
  message(FATAL_ERROR "ManPage.cmake: no settings found in the runtime table of ${SETTINGS}")
endif()
if(SETTINGS)
  string(APPEND page ".SH ENVIRONMENT\nThe runtime library reads these settings in every program, this one included.\n")
  string(APPEND page "${environment}")
else()
  string(APPEND page ".SH ENVIRONMENT\n${NAME} reads no environment variable.\n")
endif()

string(APPEND page ".SH FILES\n")
string(APPEND page "The settings of every tool and of the runtime are described in\n")
string(APPEND page ".IR docs/settings.md ,\nin the documentation folder\n.IR share/doc/quenbright\\-display\n")
string(APPEND page "of the installation.\n")
if(SEE_ALSO)
  list(JOIN SEE_ALSO ", " see_also)
  qbd_roff(see_also "${see_also}")
  string(APPEND page ".SH SEE ALSO\n${see_also}\n")
endif()
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(WRITE "${plain}" "${page}")
# -n: no name or time stamp in the header, so that the file is reproducible.
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${OUT}")
  message(FATAL_ERROR "ManPage.cmake: gzip of ${plain} failed")
endif()
