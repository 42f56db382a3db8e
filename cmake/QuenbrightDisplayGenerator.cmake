# The generator component of the installed package (find_package(
# QuenbrightDisplay COMPONENTS generator)): the imported qbd-gen and the
# generic binding code, and
#
#   hwrt_add_interface_package(<target> DEFINITIONS <texts...> [DEPENDS <targets...>])
#
# which generates a package from its definition texts at build time and makes
# it the shared library <package>@<version>.so, named after the package the
# texts define. Its public headers are on <target>'s include path (and on
# that of whatever links it). DEPENDS names the packages it extends or uses:
# quenbright::display (always taken: every package builds on its generic
# code) or targets made by hwrt_add_interface_package; their texts are the
# generator's imports.
if(NOT EXISTS "${QuenbrightDisplay_GENERATOR}" OR NOT EXISTS "${QuenbrightDisplay_DEFINITIONS_DIR}/IIris.txt")
  # Leaves the component not found (find_package reports it).
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/InterfacePackage.cmake")

if(NOT TARGET quenbright::qbd-gen)
  add_executable(quenbright::qbd-gen IMPORTED)
  set_target_properties(quenbright::qbd-gen PROPERTIES IMPORTED_LOCATION "${QuenbrightDisplay_GENERATOR}")
  add_library(quenbright::binding INTERFACE IMPORTED)
  set_target_properties(quenbright::binding PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${QuenbrightDisplay_BINDING_INCLUDE_DIR}")
  set_property(TARGET quenbright::display PROPERTY QBD_DEFINITIONS
    "${QuenbrightDisplay_DEFINITIONS_DIR}/IIris.txt;${QuenbrightDisplay_DEFINITIONS_DIR}/IIrisCallback.txt")
  set_property(TARGET quenbright::display PROPERTY QBD_INTERNAL_DIR "${QuenbrightDisplay_INTERNAL_INCLUDE_DIR}")
endif()

function(hwrt_add_interface_package target)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT ARG_DEFINITIONS)
    message(FATAL_ERROR "hwrt_add_interface_package(${target}): DEFINITIONS <texts...> is needed")
  endif()
  set(depends quenbright::display ${ARG_DEPENDS})
  list(REMOVE_DUPLICATES depends)
  set(imports "")
  set(internal_dirs "")
  foreach(dep ${depends})
    get_target_property(texts ${dep} QBD_DEFINITIONS)
    get_target_property(internal ${dep} QBD_INTERNAL_DIR)
    if(NOT texts OR NOT internal)
      message(FATAL_ERROR "hwrt_add_interface_package(${target}): ${dep} is no interface package")
    endif()
    list(APPEND imports ${texts})
    list(APPEND internal_dirs ${internal})
  endforeach()
  list(REMOVE_DUPLICATES imports)
  set(own "")
  foreach(def ${ARG_DEFINITIONS})
    get_filename_component(def ${def} ABSOLUTE)
    list(APPEND own ${def})
  endforeach()
  # One prefix per target: the generator's target is <target>_generate.
  qbd_generate_interface_package(${target} GENERATOR quenbright::qbd-gen
    OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/${target}-generated DEFINITIONS ${own} IMPORTS ${imports})
  set(_qbd_SOURCES ${${target}_SOURCES})
  set(_qbd_PACKAGE ${${target}_PACKAGE})
  set(_qbd_INCLUDE_DIR ${${target}_INCLUDE_DIR})
  set(_qbd_INTERNAL_DIR ${${target}_INTERNAL_DIR})
  add_library(${target} SHARED ${_qbd_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${_qbd_PACKAGE}" SUFFIX ".so"
    CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
    QBD_DEFINITIONS "${own};${imports}" QBD_INTERNAL_DIR "${_qbd_INTERNAL_DIR};${internal_dirs}")
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${_qbd_INCLUDE_DIR}>
    PRIVATE ${_qbd_INTERNAL_DIR} ${internal_dirs})
  target_link_libraries(${target} PUBLIC ${depends} PRIVATE quenbright::binding)
  # Without unique symbols the library can be unloaded (its finalisers then
  # take its factories out of the runtime's maps).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()
