# The runtime's own interfaces from their definition texts: qbd-gen --wire
# writes <package folder>/<Name>Wire.h for each (wire class, method table,
# the stub's handler table) into the build tree, for the runtime's sources.
# Included where hwrt_objects is defined; qbd-gen is a host tool of this
# build with no runtime dependency.
set(QBD_RUNTIME_WIRE_DIR ${CMAKE_BINARY_DIR}/generated/runtime)
set(QBD_RUNTIME_WIRE_PACKAGES
  "android/hidl/base/1.0:IBase"
  "android/hidl/manager/1.0:IServiceManager IServiceNotification")
set(QBD_RUNTIME_WIRE_HEADERS "")
foreach(entry ${QBD_RUNTIME_WIRE_PACKAGES})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 folder)
  list(GET parts 1 names)
  separate_arguments(names)
  set(texts "")
  set(headers "")
  foreach(name ${names})
    list(APPEND texts ${CMAKE_CURRENT_LIST_DIR}/${name}.txt)
    list(APPEND headers ${QBD_RUNTIME_WIRE_DIR}/${folder}/${name}Wire.h)
  endforeach()
  add_custom_command(OUTPUT ${headers}
    COMMAND $<TARGET_FILE:qbd-gen> --wire -o ${QBD_RUNTIME_WIRE_DIR} ${texts}
    DEPENDS qbd-gen ${texts}
    COMMENT "qbd-gen --wire: ${folder}"
    VERBATIM)
  list(APPEND QBD_RUNTIME_WIRE_HEADERS ${headers})
endforeach()
target_sources(hwrt_objects PRIVATE ${QBD_RUNTIME_WIRE_HEADERS})
target_include_directories(hwrt_objects PRIVATE ${QBD_RUNTIME_WIRE_DIR} ${CMAKE_SOURCE_DIR}/runtime/src)
