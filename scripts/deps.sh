#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
packages=(cmake g++ make pkg-config libjpeg62-turbo-dev libpng-dev qt6-base-dev libgtest-dev libbenchmark-dev
          fonts-ipafont-gothic libjpeg-turbo-progs xvfb xauth clang libclang-rt-14-dev
          qt6-translations-l10n xdotool openbox x11-utils imagemagick
          clang-format clang-tidy
          dpkg-dev
          appstream
          desktop-file-utils
          lintian
          parallel
          bindfs fuse3)
if [ "${1:-}" = "--bench" ]; then
  packages+=(hyperfine imagemagick libvips-tools python3-pil time valgrind)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
