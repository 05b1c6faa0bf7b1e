#!/usr/bin/env bash
# Makes the Debian package from a configured and built tree (default: build) and checks it as a
# user's machine would meet it: its dependencies, its file list, its desktop entry and AppStream
# metainfo, and the programs unpacked into a scratch root (dpkg -x) and run from there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

rm -f "$build"/picview_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/picview_*.deb)
fail() { echo "check-package: $deb: $*" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for p in libjpeg62-turbo libqt6widgets6 fonts-ipafont-gothic qt6-translations-l10n; do
  grep -qw -- "$p" <<<"$depends" || fail "Depends lacks $p: $depends"
done

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
expected=(
  /usr/bin/picconv /usr/bin/picview
  /usr/share/applications/picview.desktop
  /usr/share/icons/hicolor/scalable/apps/picview.svg /usr/share/icons/hicolor/48x48/apps/picview.png
  /usr/share/man/man1/picview.1
  /usr/share/metainfo/io.github.picview.picview.metainfo.xml
  /usr/share/doc/picview/LICENSE /usr/share/doc/picview/README.md
)
[ -f man/picconv.1 ] && expected+=(/usr/share/man/man1/picconv.1)
[ -f packaging/bash-completion/picconv ] && expected+=(/usr/share/bash-completion/completions/picconv)
for f in "${expected[@]}"; do
  grep -qx -- "$f" <<<"$listing" || fail "does not hold $f"
done
# Only the programs and their data: nothing outside /usr, no headers, libraries or test programs.
stray=$(grep -v -e '^/usr/$' -e '^/usr/bin/$' -e '^/usr/bin/pic\(conv\|view\)$' -e '^/usr/share/' <<<"$listing" || true)
[ -z "$stray" ] || fail "holds files it should not: $stray"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >/dev/null ||
  fail "metainfo does not validate: $(appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml)"
desktop-file-validate "$root/usr/share/applications/picview.desktop" ||
  fail "the desktop entry does not validate"

# The unpacked converter runs and converts a picture: a 2 x 2 24-bit BMP to JPEG.
version=$(dpkg-deb -f "$deb" Version)
if "$root/usr/bin/picconv" --help 2>&1 | grep -q -- --version; then
  out=$("$root/usr/bin/picconv" --version)
  grep -q -- "$version" <<<"$out" || fail "picconv --version says '$out', the package is $version"
fi
printf 'BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\x02\0\0\0\x01\0\x18\0\0\0\0\0\x10\0\0\0' >"$root/in.bmp"
printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' >>"$root/in.bmp"
printf '\x20\x40\xf0\xf0\x40\x20\0\0\x80\x80\x80\xff\xff\xff\0\0' >>"$root/in.bmp"
"$root/usr/bin/picconv" "$root/in.bmp" -o "$root/out.jpg" >/dev/null 2>&1 || fail "the unpacked picconv cannot convert a BMP"
[ "$(head -c 2 "$root/out.jpg" | od -An -tx1 | tr -d ' ')" = ffd8 ] || fail "the unpacked picconv wrote no JPEG"
echo "check-package: $deb: $(grep -c . <<<"$listing") entries, Depends: $depends"
