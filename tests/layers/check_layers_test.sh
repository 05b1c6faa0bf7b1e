#!/usr/bin/env bash
# The layer check itself: in a small tree of its own, each row puts one include into one file and
# says whether scripts/check-layers.sh must refuse it. Then the real tree must pass.
set -uo pipefail
check=${1:?usage: check_layers_test.sh CHECK-LAYERS.SH SOURCE-ROOT}
source_root=${2:?usage: check_layers_test.sh CHECK-LAYERS.SH SOURCE-ROOT}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
# row EXPECT FILE INCLUDE: EXPECT is "refused" or "allowed".
row() {
  local expect=$1 file=$2 include=$3 tree="$scratch/tree" got
  rm -rf "$tree"
  mkdir -p "$tree/jpeg_picture/internal" "$tree/$(dirname "$file")"
  printf '#pragma once\n' >"$tree/jpeg_picture/internal/strips.h"
  printf '#include %s\nint x;\n' "$include" >"$tree/$file"
  if bash "$check" "$tree" 2>"$scratch/err"; then got=allowed; else got=refused; fi
  if [ "$got" != "$expect" ]; then
    echo "FAIL: $file with #include $include: $got, expected $expect" >&2
    sed 's/^/  /' "$scratch/err" >&2
    failures=$((failures + 1))
  fi
}

row refused picconv/converter.cpp '"jpeg_picture/internal/strips.h"'
row refused picconv/main.cpp '<jpeg_picture/internal/strips.h>'
row refused viewer/Unit1.cpp '"jpeg_picture/internal/codec_bridge.h"'
row refused viewer/Unit1.h '"../jpeg_picture/internal/decode.h"'
row refused platform/ui/canvas.cpp '"jpeg_picture/internal/final_rows.h"'
row refused bench/bench_jpeg_decode.cpp '"jpeg_picture/internal/strips.h"'
row refused fuzz/fuzz_jpeg.cpp '"jpeg_picture/internal/strips.h"'
row refused tests/picconv/picconv_test.cpp '"jpeg_picture/internal/strips.h"'
row refused tests/corpus/corpus_test.cpp '"jpeg_picture/internal/decode.h"'
row refused tests/support/canvas.h '"jpeg_picture/internal/strips.h"'
row allowed jpeg_picture/decode.cpp '"jpeg_picture/internal/strips.h"'
row allowed jpeg_picture/internal/decode.h '"jpeg_picture/internal/strips.h"'
row allowed tests/jpeg_picture/strip_decode_test.cpp '"jpeg_picture/internal/strips.h"'
row allowed picconv/converter.cpp '"jpeg_picture/jpeg.h"'
row allowed build-asan/generated.cpp '"jpeg_picture/internal/strips.h"'

if ! bash "$check" "$source_root"; then
  echo "FAIL: the source tree itself does not pass the layer check" >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
