#!/usr/bin/env bash
# Makes the Debian package from a configured and built tree (default: build) and checks it as a
# user's machine would meet it: lintian, its dependencies, its file list, its changelog, desktop
# entry and AppStream metainfo, and an install and purge by dpkg into a scratch root, with the
# programs run from there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

rm -f "$build"/picview_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/picview_*.deb)
fail() { echo "check-package: $deb: $*" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for p in libjpeg62-turbo libpng16-16 libqt6widgets6 fonts-ipafont-gothic qt6-translations-l10n; do
  grep -qw -- "$p" <<<"$depends" || fail "Depends lacks $p: $depends"
done

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
expected=(
  /usr/bin/picconv /usr/bin/picview
  /usr/share/applications/picview.desktop
  /usr/share/icons/hicolor/scalable/apps/picview.svg /usr/share/icons/hicolor/48x48/apps/picview.png
  /usr/share/man/man1/picview.1.gz /usr/share/man/man1/picconv.1.gz
  /usr/share/bash-completion/completions/picconv
  /usr/share/metainfo/io.github.picview.picview.metainfo.xml
  /usr/share/doc/picview/copyright /usr/share/doc/picview/changelog.gz
  /usr/share/doc/picview/README.md
)
for f in "${expected[@]}"; do
  grep -qx -- "$f" <<<"$listing" || fail "does not hold $f"
done
# Only the programs and their data: nothing outside /usr, no headers, libraries or test programs.
stray=$(grep -v -e '^/usr/$' -e '^/usr/bin/$' -e '^/usr/bin/pic\(conv\|view\)$' -e '^/usr/share/' <<<"$listing" || true)
[ -z "$stray" ] || fail "holds files it should not: $stray"

# Errors and warnings fail; what is left on purpose is overridden in packaging/debian with its
# reason. Informational tags are shown, not failed on.
lintian --fail-on error,warning --display-info "$deb" ||
  fail "lintian reports errors or warnings (above)"

version=$(dpkg-deb -f "$deb" Version)
changelog_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/debian/changelog's newest entry is $changelog_version, the package is $version"

# Installed and purged by dpkg itself, into a scratch root with a database of its own, so that
# the machine's packages and files stay as they were (and parallel runs do not meet on dpkg's
# lock). The scratch database starts as a copy of the machine's list of installed packages, so
# that the dependencies are checked against what is really there.
root=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$root" "$log"' EXIT
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
# (without a picview installed on the machine: this is a first install)
awk -v RS= -v ORS='\n\n' '!/(^|\n)Package: picview\n/' /var/lib/dpkg/status >"$admin/status"
touch "$admin/available"
snapshot() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | LC_ALL=C sort); }
before=$(snapshot)
dpkg_root() { dpkg --root="$root" --log=/dev/null "$@"; }
dpkg_root --install "$deb" >"$log" 2>&1 || fail "dpkg cannot install it: $(cat "$log")"
[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' picview)" = "install ok installed" ] ||
  fail "dpkg does not record it as installed: $(cat "$log")"
[ -x "$root/usr/bin/picconv" ] || fail "the install left no /usr/bin/picconv"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >/dev/null ||
  fail "metainfo does not validate: $(appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml)"
desktop-file-validate "$root/usr/share/applications/picview.desktop" ||
  fail "the desktop entry does not validate"

# The installed converter runs and converts a picture: a 2 x 2 24-bit BMP to JPEG.
if "$root/usr/bin/picconv" --help 2>&1 | grep -q -- --version; then
  out=$("$root/usr/bin/picconv" --version)
  grep -q -- "$version" <<<"$out" || fail "picconv --version says '$out', the package is $version"
fi
printf 'BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\x02\0\0\0\x01\0\x18\0\0\0\0\0\x10\0\0\0' >"$root/in.bmp"
printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' >>"$root/in.bmp"
printf '\x20\x40\xf0\xf0\x40\x20\0\0\x80\x80\x80\xff\xff\xff\0\0' >>"$root/in.bmp"
"$root/usr/bin/picconv" "$root/in.bmp" -o "$root/out.jpg" >/dev/null 2>&1 || fail "the installed picconv cannot convert a BMP"
[ "$(head -c 2 "$root/out.jpg" | od -An -tx1 | tr -d ' ')" = ffd8 ] || fail "the installed picconv wrote no JPEG"
rm "$root/in.bmp" "$root/out.jpg"

dpkg_root --purge picview >"$log" 2>&1 || fail "dpkg cannot purge it: $(cat "$log")"
[ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' picview 2>/dev/null)" != "ii " ] ||
  fail "dpkg still records it as installed after the purge"
left=$(comm -13 <(echo "$before") <(snapshot))
[ -z "$left" ] || fail "the purge left behind: $left"
echo "check-package: $deb: $(grep -c . <<<"$listing") entries, Depends: $depends"
