# Each layer sees only the folders below it. A layer's include root is a folder in the build tree
# holding links to exactly the source folders it may include from, so `#include "viewer/..."` in
# platform/ or `#include "platform/ui/..."` in jpeg_picture/ fails to compile. What a link to a
# folder cannot express (platform/ui/ lies inside platform/, system headers such as Qt or libjpeg)
# is checked by scripts/check-layers.sh, which every build runs.

# picview_layer_root(TARGET FOLDER...): TARGET's public include root holds FOLDER... (paths
# relative to the source root, e.g. "platform" or "jpeg_picture").
function(picview_layer_root target)
  set(root "${CMAKE_BINARY_DIR}/layer-include/${target}")
  file(REMOVE_RECURSE "${root}")
  foreach(folder IN LISTS ARGN)
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC "${root}")
  add_dependencies(${target} check_layers)
endfunction()

# picview_layer_root_hiding(TARGET FOLDER HIDDEN): as picview_layer_root(TARGET FOLDER), but
# FOLDER/HIDDEN is TARGET's own: the public root links each other entry of FOLDER, and a private
# root adds HIDDEN, so that `#include "FOLDER/HIDDEN/..."` compiles in TARGET alone.
function(picview_layer_root_hiding target folder hidden)
  set(root "${CMAKE_BINARY_DIR}/layer-include/${target}")
  set(own "${CMAKE_BINARY_DIR}/layer-include/${target}-own")
  file(REMOVE_RECURSE "${root}" "${own}")
  file(MAKE_DIRECTORY "${root}/${folder}" "${own}/${folder}")
  # A new entry of the folder reconfigures the build, which links it too.
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true
       RELATIVE "${PROJECT_SOURCE_DIR}/${folder}" "${PROJECT_SOURCE_DIR}/${folder}/*")
  foreach(entry IN LISTS entries)
    if(NOT entry STREQUAL hidden)
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}/${entry}" "${root}/${folder}/${entry}"
           SYMBOLIC)
    endif()
  endforeach()
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}/${hidden}" "${own}/${folder}/${hidden}"
       SYMBOLIC)
  target_include_directories(${target} PUBLIC "${root}" PRIVATE "${own}")
  add_dependencies(${target} check_layers)
endfunction()
