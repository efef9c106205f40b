# Includes every *.cmake file below a folder, in sorted order. Each area of the tree keeps its targets in a
# file of its own, so areas built side by side never edit one shared list.
function(tavrin_include_cmake_files dir)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false ${dir}/*.cmake)
  list(SORT _files)
  foreach(f IN LISTS _files)
    include(${f})
  endforeach()
endfunction()
