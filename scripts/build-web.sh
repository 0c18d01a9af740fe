#!/usr/bin/env bash
# Builds the page: build-web/quorvane.html, one file that holds the
# conversion layer as WebAssembly, its script and its style, and asks no
# network for anything.
#   bash scripts/build-web.sh
#   QUORVANE_JOBS   how many compilers run at once (default: every core)
# zlib is compiled from Debian's source package, fetched with a private apt
# configuration into build-web/: the machine's own apt set-up is left alone.
# The page reads with zlib alone, without libdeflate: the same outcomes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${QUORVANE_WEB_BUILD_DIR:-$root/build-web}
mkdir -p "$out"

packages=(emscripten cmake make python3)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
bash scripts/apt-install.sh "${packages[@]}"
# emcc's linker looks for Debian's JavaScript modules (acorn) here.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
# Where emcc keeps the system libraries it builds; the package's own may not be ours to write.
export EM_CACHE=${EM_CACHE:-$out/emcache}
if [ ! -d "$EM_CACHE" ]; then
  cp -r /usr/share/emscripten/cache "$EM_CACHE"
fi

# ---- zlib, from Debian's sources -------------------------------------------
zsrc=$out/zlib-src
if [ ! -f "$zsrc/zlib.h" ]; then
  apt=$out/apt
  rm -rf "$apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$apt/fetched"
  # The machine's own archives, as source archives.
  : > "$apt/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list > "$apt/sources.list"
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && { sed 's/^Types:.*/Types: deb-src/' "$f"; echo; } >> "$apt/parts/debian.sources"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >> "$apt/sources.list"
  done
  aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
           -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
           -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
  apt-get "${aptopts[@]}" update -qq
  # Newest first; an archive may list a version whose files it does not serve.
  fetched=
  for v in $(apt-cache "${aptopts[@]}" showsrc zlib | sed -n 's/^Version: //p' | sort -u -r -V); do
    if (cd "$apt/fetched" && apt-get "${aptopts[@]}" source --download-only -qq "zlib=$v" >/dev/null 2>&1); then
      fetched=$v
      break
    fi
  done
  [ -n "$fetched" ] || { echo "build-web: no source of zlib could be fetched" >&2; exit 1; }
  tarball=$(ls "$apt"/fetched/zlib_*.orig.tar.*)
  rm -rf "$zsrc" "$out/zlib-unpack"
  mkdir -p "$out/zlib-unpack"
  tar -xf "$tarball" -C "$out/zlib-unpack"
  mv "$out"/zlib-unpack/* "$zsrc"
  rm -rf "$out/zlib-unpack"
  echo "build-web: zlib $fetched from Debian's sources" >&2
fi

zlib=$out/zlib
if [ ! -f "$zlib/libz.a" ]; then
  mkdir -p "$zlib/obj"
  # What the codec uses: deflate, inflate and the checksums.
  for c in adler32 crc32 deflate inflate inffast inftrees trees zutil; do
    emcc -O3 -c "$zsrc/$c.c" -o "$zlib/obj/$c.o"
  done
  emar rcs "$zlib/libz.a" "$zlib"/obj/*.o
  cp "$zsrc/zlib.h" "$zsrc/zconf.h" "$zlib/"
fi

# ---- the module: the layer and its binding ---------------------------------
# Exceptions as WebAssembly has them: the layer turns std::bad_alloc into
# "out of memory", and the page lives on. The preset names the zlib above and
# emscripten's toolchain file.
export CMAKE_BUILD_PARALLEL_LEVEL=${QUORVANE_JOBS:-$(nproc)}
if [ "$out" = "$root/build-web" ]; then
  cmake --workflow --preset web >/dev/null
else
  cmake --preset web -B "$out/module" -DZLIB_INCLUDE_DIR="$zlib" -DZLIB_LIBRARY="$zlib/libz.a" >/dev/null
  cmake --build "$out/module"
fi

# ---- the page ----------------------------------------------------------------
(cd web && NPM_CONFIG_UPDATE_NOTIFIER=false npm ci --no-audit --no-fund --loglevel=error)
for part in page worker; do
  web/node_modules/.bin/esbuild "web/$part.js" --bundle --minify --format=iife --target=chrome100,firefox100 \
    --outfile="$out/$part.bundle.js" --log-level=warning
done
# emcc shortens only the whitespace of its glue; its names too, and the page keeps within 300 KB.
web/node_modules/.bin/esbuild "$out/module/web/quorvane-module.js" --minify --target=chrome100,firefox100 \
  --outfile="$out/module.min.js" --log-level=warning
node web/assemble.mjs web/page.html "$out/module.min.js" "$out/worker.bundle.js" \
  "$out/page.bundle.js" web/page.css "$out/quorvane.html"
echo "build-web: $out/quorvane.html ($(stat -c %s "$out/quorvane.html") bytes)"
