# Our headers are named from the repository root (#include "TavrinMFA/Logging/TavrinMFALog.h"), yet a
# library must not reach the headers of one it does not link. So no target gets the repository root: each
# folder gets a root of its own in the build tree that holds just that folder, under its path, and the
# folder's targets hand that root on to whoever links them.

# tavrin_header_root(<target>): gives <target> the root of the current folder (public, or interface for an
# interface library).
function(tavrin_header_root target)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${rel}" id)
  set(root ${PROJECT_BINARY_DIR}/header-roots/${id})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(REMOVE ${root}/${rel})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
