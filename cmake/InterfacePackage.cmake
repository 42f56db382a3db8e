# Generating an interface package from its definition texts with qbd-gen.
#
# qbd_generate_interface_package(<prefix>
#     GENERATOR <qbd-gen executable or target>
#     OUTPUT_DIR <folder>
#     DEFINITIONS <texts...>
#     [IMPORTS <texts...>])
#
# runs the generator at build time whenever a text or the generator changes,
# and sets in the caller's scope:
#   <prefix>_SOURCES       the generated sources (and headers, as sources)
#   <prefix>_INCLUDE_DIR   the public headers' root (<folder>/include)
#   <prefix>_INTERNAL_DIR  the internal headers' root (<folder>/internal)
#   <prefix>_PACKAGE       <package>@<version>
#   <prefix>_HEADER_DIR    the package's folder below both roots (vendor/x/1.0)
#   <prefix>_GENERATE      a target that runs the generator: a target that
#                          includes the generated headers without linking one
#                          built from the sources depends on it
#                          (add_dependencies), so that it compiles after them
# The file names follow from the texts' interface and struct lines, as the
# generator names them.
function(qbd_generate_interface_package prefix)
  cmake_parse_arguments(ARG "" "GENERATOR;OUTPUT_DIR" "DEFINITIONS;IMPORTS" ${ARGN})
  if(NOT ARG_GENERATOR OR NOT ARG_OUTPUT_DIR OR NOT ARG_DEFINITIONS)
    message(FATAL_ERROR "qbd_generate_interface_package: GENERATOR, OUTPUT_DIR and DEFINITIONS are needed")
  endif()
  set(out ${ARG_OUTPUT_DIR})
  set(package "")
  set(dir "")
  set(files "")
  set(definitions "")
  foreach(def ${ARG_DEFINITIONS})
    get_filename_component(def ${def} ABSOLUTE)
    list(APPEND definitions ${def})
    file(STRINGS ${def} lines REGEX "^[ \t]*(interface|struct)[ \t]")
    foreach(line ${lines})
      if(NOT line MATCHES "^[ \t]*(interface|struct)[ \t]+([A-Za-z0-9_.]+)@([0-9]+)\\.([0-9]+)::([A-Za-z0-9_]+)")
        continue()
      endif()
      set(kind ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_5})
      set(package "${CMAKE_MATCH_2}@${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
      string(REPLACE "." "/" dir "${CMAKE_MATCH_2}")
      set(dir "${dir}/${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
      if(kind STREQUAL "interface")
        set(stem ${name})
        if(name MATCHES "^I([A-Z].*)$")
          set(stem ${CMAKE_MATCH_1})
        endif()
        list(APPEND files
          include/${dir}/${name}.h include/${dir}/${name}Default.h include/${dir}/BpHw${stem}.h
          include/${dir}/BnHw${stem}.h include/${dir}/Bs${stem}.h internal/${dir}/${stem}Methods.h
          src/${stem}.cpp)
      endif()
    endforeach()
  endforeach()
  if(package STREQUAL "")
    message(FATAL_ERROR "qbd_generate_interface_package: no interface or struct line in ${ARG_DEFINITIONS}")
  endif()
  list(APPEND files include/${dir}/types.h include/${dir}/PassthroughEntry.h internal/${dir}/Contract.h
    internal/${dir}/TypesWire.h src/types.cpp src/Registration.cpp)
  set(outputs "")
  foreach(f ${files})
    list(APPEND outputs ${out}/${f})
  endforeach()
  set(imports "")
  set(import_args "")
  foreach(def ${ARG_IMPORTS})
    get_filename_component(def ${def} ABSOLUTE)
    list(APPEND imports ${def})
    list(APPEND import_args --import ${def})
  endforeach()
  set(generator_depends "")
  if(TARGET ${ARG_GENERATOR})
    set(generator_depends ${ARG_GENERATOR})
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${ARG_GENERATOR} -o ${out} ${import_args} ${definitions}
    DEPENDS ${definitions} ${imports} ${generator_depends}
    COMMENT "Generating ${package} from its definitions"
    VERBATIM)
  add_custom_target(${prefix}_generate DEPENDS ${outputs})
  set(${prefix}_GENERATE ${prefix}_generate PARENT_SCOPE)
  set(${prefix}_SOURCES ${outputs} PARENT_SCOPE)
  set(${prefix}_INCLUDE_DIR ${out}/include PARENT_SCOPE)
  set(${prefix}_INTERNAL_DIR ${out}/internal PARENT_SCOPE)
  set(${prefix}_PACKAGE ${package} PARENT_SCOPE)
  set(${prefix}_HEADER_DIR ${dir} PARENT_SCOPE)
endfunction()
