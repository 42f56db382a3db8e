# Writes a header holding the runtime's own definition texts, so that qbd-iris
# decodes the runtime's calls (root operations, service manager, its
# notifications) from the texts the runtime's wire code is generated from.
# cmake -DOUT=<header> -DTEXTS=<a.txt;b.txt> -P EmbedDefinitions.cmake
set(body "// Written by the build (tools/client/EmbedDefinitions.cmake) from runtime/definitions.\n")
string(APPEND body "#pragma once\n\nnamespace qbd::cli {\n\n")
string(APPEND body "// The runtime's own interface definitions, each text as its file holds it.\n")
string(APPEND body "constexpr const char* kRuntimeDefinitionTexts[] = {\n")
foreach(text ${TEXTS})
  file(READ ${text} content)
  string(FIND "${content}" ")qbdtext\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${text} holds the raw string's end marker")
  endif()
  string(APPEND body "    R\"qbdtext(${content})qbdtext\",\n")
endforeach()
string(APPEND body "};\n\n}  // namespace qbd::cli\n")
# Rewritten only when it changes, so that a touched text rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE ${OUT} "${body}")
