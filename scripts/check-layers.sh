#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own, or a library its layer may
# not use: platform/ knows neither Qt nor libjpeg; jpeg_picture/ knows no Qt; only platform/ui/ and
# viewer/ include Qt; libpng is included only by platform/png_file.cpp, the one file that guards its
# calls; the codec's internal headers (jpeg_picture/internal/) stay inside jpeg_picture/ and its
# tests (tests/jpeg_picture/): every other file of the tree is refused them.
set -uo pipefail
cd "${1:-$(dirname "$0")/..}"

qt='<Q[A-Za-z]*>|<Qt[A-Za-z]*/'
jpeg='<(jpeglib|jerror|jconfig|jmorecfg|turbojpeg)\.h>'
png='<(png|pngconf|pnglibconf)\.h>'
internal='[^>"]*jpeg_picture/internal/'

status=0
# check FOLDER-GLOB FORBIDDEN-REGEX WHY
check() {
  local files=$1 forbidden=$2 why=$3 hits
  # shellcheck disable=SC2086
  hits=$(grep -EHn "^[[:space:]]*#[[:space:]]*include[[:space:]]*($forbidden)" $files 2>/dev/null)
  if [ -n "$hits" ]; then
    printf '%s\n' "$hits" | sed "s|\$|   <- $why|" >&2
    status=1
  fi
}

shopt -s nullglob
platform_files=$(ls platform/*.h platform/*.cpp 2>/dev/null)
check "$platform_files" "$qt|$jpeg|\"(platform/ui|jpeg_picture|viewer|picconv)/" \
  "platform/ uses neither Qt, libjpeg nor a higher layer"
check "$(ls jpeg_picture/*.h jpeg_picture/*.cpp jpeg_picture/*/*.h jpeg_picture/*/*.cpp 2>/dev/null)" \
  "$qt|$png|\"(platform/ui|viewer|picconv)/" "jpeg_picture/ uses no Qt, no libpng and no window layer"
check "$(ls platform/*.h platform/*.cpp platform/ui/*.h platform/ui/*.cpp viewer/*.h viewer/*.cpp \
          picconv/*.h picconv/*.cpp 2>/dev/null | grep -v '^platform/png_file\.cpp$')" "$png" \
  "libpng is called only in platform/png_file.cpp, behind its guard"
check "$(ls platform/ui/*.h platform/ui/*.cpp 2>/dev/null)" "$jpeg|\"(jpeg_picture|viewer|picconv)/" \
  "platform/ui/ knows no JPEG and no program"
check "$(ls picconv/*.h picconv/*.cpp 2>/dev/null)" "$qt|\"(platform/ui|viewer)/" \
  "picconv uses no window layer"
check "$(ls viewer/*.h viewer/*.cpp 2>/dev/null)" "$jpeg|\"picconv/" \
  "viewer/ reaches the codec only through the picture class"
outside=$(find . \( -type d \( -name .git -o -name 'build*' \) -o -path ./jpeg_picture \
  -o -path ./tests/jpeg_picture \) -prune -o -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' \
  -o -name '*.cc' -o -name '*.cpp' \) -print | sed 's|^\./||' | sort)
check "$outside" "[\"<]$internal" "only jpeg_picture/ and its tests use the codec's internal headers"
if [ "$status" -ne 0 ]; then
  echo "check-layers: a layer includes what it may not (see above)" >&2
fi
exit "$status"
