# The web prompt view (GTK 3 + WebKitGTK 4.1). Its scripts live in scripts/*.js and are embedded as byte
# arrays generated at configure time; editing a script re-runs the configure step.
pkg_check_modules(TAVRIN_PROMPT_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

set(_prompt_dir ${CMAKE_CURRENT_LIST_DIR})
set(_prompt_gen ${CMAKE_CURRENT_BINARY_DIR}/Prompt/PromptScripts.cpp)
set(_prompt_body "")
foreach(_pair bridge:bridge transparent-background:transparentBackground bounds-observer:boundsObserver
              gray-background:grayBackground report-bounds:reportBounds)
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _file)
  list(GET _pair 1 _fn)
  set(_js ${_prompt_dir}/scripts/${_file}.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_js})
  file(READ ${_js} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _prompt_body
    "static const unsigned char k_${_fn}[] = {${_bytes}0x00};\n"
    "std::string_view ${_fn}() { return {reinterpret_cast<const char*>(k_${_fn}), sizeof(k_${_fn}) - 1}; }\n")
endforeach()
file(CONFIGURE OUTPUT ${_prompt_gen} CONTENT
  "// Generated from TavrinMFA/Prompt/scripts/*.js; do not edit.\n#include \"PromptBridge.h\"\nnamespace tavrin::prompt::scripts {\n@_prompt_body@}\n"
  @ONLY)

add_library(tavrin_prompt STATIC
  ${_prompt_dir}/PromptBridge.cpp
  ${_prompt_dir}/TavrinMFAWebPromptView.cpp
  ${_prompt_gen})
target_include_directories(tavrin_prompt PUBLIC ${_prompt_dir})
target_link_libraries(tavrin_prompt
  PUBLIC tavrin::platform tavrin::dispatch PkgConfig::TAVRIN_PROMPT_WEBKIT
  PRIVATE tavrin_logging)
# Read by the tests that compare the embedded scripts with their files.
set_property(TARGET tavrin_prompt PROPERTY TAVRIN_PROMPT_SCRIPTS_DIR ${_prompt_dir}/scripts)
