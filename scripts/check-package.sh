#!/usr/bin/env bash
# Checks what `cmake --install` lays down, validates the desktop entry and the
# AppStream metadata, builds the Debian package, checks it with lintian and
# installs it into a fresh Debian root, where the installed quorvane-cli must
# convert a save and back.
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
  usr/share/mime/packages/$id.xml
  usr/share/bash-completion/completions/quorvane-cli
  usr/share/zsh/vendor-completions/_quorvane-cli
  usr/share/fish/vendor_completions.d/quorvane-cli.fish
  usr/share/man/man1/quorvane-cli.1.gz
  usr/share/man/man1/quorvane.1.gz
  usr/share/doc/quorvane/copyright
  usr/share/doc/quorvane/changelog.gz
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
             "usr/share/icons/hicolor/${size}x${size}/mimetypes/application-x-retron5-save.png")
done
for f in "${expected[@]}"; do
  [ -s "$work/tree/$f" ] || { echo "package: missing $f" >&2; exit 1; }
done
for size in 16 22 24 32 48 64 128 256; do
  identify -format '%w %h\n' "$work/tree/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" |
    grep -qx "$size $size" || { echo "package: the ${size}x${size} icon has another size" >&2; exit 1; }
done
# The pages are dated by the release in the changelog, not by the build.
released=$(date -u -d "$(sed -n 's/^ -- .*>  //p' packaging/changelog | head -n 1)" +%F)
for page in quorvane quorvane-cli; do
  dated=$(gzip -dc "$work/tree/usr/share/man/man1/$page.1.gz" | sed -n 's/^\.TH "[^"]*" "1" "\([^"]*\)".*/\1/p')
  [ "$dated" = "$released" ] ||
    { echo "package: the manual page of $page is dated '$dated', not the release's $released" >&2; exit 1; }
done

echo "package: validators"
desktop-file-validate "$work/tree/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$work/tree/usr/share/metainfo/$id.metainfo.xml"
grep -qx 'MimeType=application/x-retron5-save;' "$work/tree/usr/share/applications/$id.desktop" ||
  { echo "package: the desktop entry names no Retron 5 save type" >&2; exit 1; }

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
dpkg-deb -f "$deb" Recommends | grep -qw qt6-wayland ||
  { echo "package: qt6-wayland is not recommended" >&2; exit 1; }

echo "package: lintian"
# Errors fail the check; warnings are shown. As root lintian says it would
# rather not be, which is no finding about the package.
lint=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lint=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lint" -eq 0 ] || { echo "package: lintian finds errors in $deb" >&2; exit 1; }

echo "package: install into a fresh Debian root"
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
debootstrap --variant=minbase bookworm "$work/root" "${mirror:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
cp "$deb" "$work/root/tmp/quorvane.deb"
chroot "$work/root" /bin/sh -eu -c '
  apt-get update -qq
  # What a desktop brings that finds a file'"'"'s type and the program for it;
  # its triggers then take in what the package lays down.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    shared-mime-info desktop-file-utils xdg-utils libfile-mimeinfo-perl bash-completion >/dev/null 2>&1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/quorvane.deb >/dev/null 2>&1
  quorvane-cli --version
  head -c 5000 /usr/bin/quorvane-cli > /tmp/game.srm
  cp /tmp/game.srm /tmp/original.srm
  quorvane-cli write /tmp/game.srm
  [ "$(head -c 4 /tmp/game.srm)" = RTN5 ]
  quorvane-cli read /tmp/game.srm /tmp/back.srm
  cmp /tmp/original.srm /tmp/back.srm
  quorvane-cli blank --size 8K /tmp/blank.srm
  quorvane-cli read /tmp/blank.srm /tmp/blank.plain
  [ "$(wc -c < /tmp/blank.plain)" -eq 8192 ]
  quorvane --version
  man -w quorvane >/dev/null 2>&1 || [ -s /usr/share/man/man1/quorvane.1.gz ]
  QT_QPA_PLATFORM=offscreen timeout 3 quorvane || [ $? -eq 124 ]
  # bash finds the completion by itself, from where the package put it.
  offered=$(bash -c '"'"'
    source /usr/share/bash-completion/bash_completion
    __load_completion quorvane-cli
    COMP_WORDS=(quorvane-cli read --system ""); COMP_CWORD=3
    COMP_LINE="quorvane-cli read --system "; COMP_POINT=${#COMP_LINE}
    _quorvane_cli quorvane-cli "" --system
    echo "${COMPREPLY[*]}"'"'"')
  [ "$offered" = "gba genesis auto" ] || { echo "package: bash completes --system with \"$offered\"" >&2; exit 1; }
  # A container is known by its bytes, whatever its name, and opens in Quorvane.
  cp /tmp/blank.srm /tmp/Zelda.sav
  type=$(xdg-mime query filetype /tmp/Zelda.sav)
  [ "$type" = application/x-retron5-save ] || { echo "package: a container is $type" >&2; exit 1; }
  [ "$(xdg-mime query filetype /tmp/original.srm)" != application/x-retron5-save ]
  opener=$(xdg-mime query default application/x-retron5-save)
  [ "$opener" = org.quorvane.Quorvane.desktop ] ||
    { echo "package: a Retron 5 save opens with \"$opener\"" >&2; exit 1; }
  # Without a display: one line, and exit status 1.
  status=0
  said=$(unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM; quorvane 2>&1) || status=$?
  [ "$status" -eq 1 ] && [ "$said" = "quorvane: cannot open a display here; start it from a desktop session (DISPLAY is not set)" ] ||
    { echo "package: without a display quorvane ends with $status, saying: $said" >&2; exit 1; }
  status=0
  said=$(unset WAYLAND_DISPLAY QT_QPA_PLATFORM; DISPLAY=:4711 quorvane 2>&1) || status=$?
  [ "$status" -eq 1 ] && [ "$said" = "quorvane: cannot open a display here; start it from a desktop session (DISPLAY=:4711 cannot be opened)" ] ||
    { echo "package: with a stale display quorvane ends with $status, saying: $said" >&2; exit 1; }
'
# And it goes as the README says it goes.
chroot "$work/root" /bin/sh -eu -c '
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quorvane >/dev/null 2>&1
  ! command -v quorvane-cli >/dev/null
'
echo "package: ok ($deb)"
