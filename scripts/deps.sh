#!/usr/bin/env bash
# Installs from Debian's archive what this machine lacks:
#   scripts/deps.sh window   what building and running the window needs
#   scripts/deps.sh          that, and what the command line, the tests, the
#                            benchmarks and the package checks need
# Safe to run again: it asks apt only for missing packages, and waits for
# another apt that holds the lock instead of failing at once.
set -euo pipefail

window=(
  cmake make g++ pkg-config zlib1g-dev
  qt6-base-dev qt6-wayland
)
rest=(
  libcli11-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  python3 scdoc desktop-file-utils appstream dpkg-dev lintian
  xvfb xdotool x11-utils imagemagick xclip
)
case "${1:-all}" in
  window) packages=("${window[@]}") ;;
  all) packages=("${window[@]}" "${rest[@]}") ;;
  *) echo "usage: scripts/deps.sh [window]" >&2; exit 2 ;;
esac
if [ "${QUORVANE_SANITIZERS:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "deps: missing packages (${missing[*]}) and no root rights to install them" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}" >&2
# Another apt (an update running in the background, say) may hold the lock.
lock=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
