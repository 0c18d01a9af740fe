#!/usr/bin/env bash
# Checks what `cmake --install` lays down, validates the desktop entry and the
# AppStream metadata, builds the Debian package and installs it into a fresh
# Debian root, where the installed quorvane-cli must convert a save and back.
#   scripts/check-package.sh [BUILD_DIR]     (as root: debootstrap and chroot)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
id=org.quorvane.Quorvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "package: installed tree"
DESTDIR="$work/tree" cmake --install "$build" --prefix /usr >/dev/null
expected=(
  usr/bin/quorvane
  usr/bin/quorvane-cli
  usr/share/applications/$id.desktop
  usr/share/metainfo/$id.metainfo.xml
  usr/share/man/man1/quorvane-cli.1.gz
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for f in "${expected[@]}"; do
  [ -s "$work/tree/$f" ] || { echo "package: missing $f" >&2; exit 1; }
done
for size in 16 22 24 32 48 64 128 256; do
  identify -format '%w %h\n' "$work/tree/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" |
    grep -qx "$size $size" || { echo "package: the ${size}x${size} icon has another size" >&2; exit 1; }
done
gzip -dc "$work/tree/usr/share/man/man1/quorvane-cli.1.gz" | grep -q '^\.TH' ||
  { echo "package: the manual page is not a man page" >&2; exit 1; }

echo "package: validators"
desktop-file-validate "$work/tree/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$work/tree/usr/share/metainfo/$id.metainfo.xml"

echo "package: .deb"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/quorvane_*_amd64.deb | head -n 1)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: Depends: $depends"
if echo "$depends" | grep -Eq -- '-dev\b|gtest|benchmark|cli11|json'; then
  echo "package: depends on a build-only package" >&2
  exit 1
fi
echo "$depends" | grep -q libqt6widgets6 && echo "$depends" | grep -q zlib1g ||
  { echo "package: Qt or zlib missing from Depends" >&2; exit 1; }

echo "package: install into a fresh Debian root"
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
debootstrap --variant=minbase bookworm "$work/root" "${mirror:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
cp "$deb" "$work/root/tmp/quorvane.deb"
chroot "$work/root" /bin/sh -eu -c '
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/quorvane.deb >/dev/null 2>&1
  quorvane-cli --version
  head -c 5000 /usr/bin/quorvane-cli > /tmp/game.srm
  cp /tmp/game.srm /tmp/original.srm
  quorvane-cli write /tmp/game.srm
  [ "$(head -c 4 /tmp/game.srm)" = RTN5 ]
  quorvane-cli read /tmp/game.srm /tmp/back.srm
  cmp /tmp/original.srm /tmp/back.srm
  QT_QPA_PLATFORM=offscreen timeout 3 quorvane || [ $? -eq 124 ]
'
echo "package: ok ($deb)"
