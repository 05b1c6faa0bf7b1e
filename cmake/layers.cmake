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
