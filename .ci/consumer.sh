#!/usr/bin/env bash
# Installs libvelt into a temporary prefix, then builds and runs the consumer program
# against it twice: through find_package(libvelt) and through pkg-config.
# Usage: .ci/consumer.sh [build-folder]   (default: build, the folder `make test` uses;
# an existing build is reused as it is configured)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-4}" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/vorav bin/veltd bin/velt-e8e9 lib/libvelt.a include/libvelt/libvelt.h \
         lib/cmake/libvelt/libveltConfig.cmake lib/pkgconfig/libvelt.pc share/man/man1/vorav.1; do
  [ -e "$prefix/$f" ] || { echo "consumer: $f was not installed" >&2; exit 1; }
done
"$prefix/bin/veltd" s "$prefix/lib/libvelt.a" >/dev/null

# Only the public headers are installed, each complete with what else is installed:
# none of them may need one of the library's own headers.
echo "consumer: installed headers"
if [ -n "$(find "$prefix/include/libvelt" -mindepth 1 -type d)" ]; then
  echo "consumer: internal headers were installed:" >&2
  find "$prefix/include/libvelt" -mindepth 2 -type f >&2
  exit 1
fi
# (Compiled from the temporary folder, so that the source tree's libvelt/ is not found.)
for header in "$prefix"/include/libvelt/*.h; do
  echo "#include <libvelt/$(basename "$header")>" |
    (cd "$work" && ${CXX:-c++} -std=c++20 -fsyntax-only -I "$prefix/include" -x c++ -) ||
    { echo "consumer: $(basename "$header") does not compile on its own" >&2; exit 1; }
done

echo "consumer: CMake package"
cmake -S examples/consumer -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/velt_consumer"

echo "consumer: pkg-config"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -s -C examples/consumer OUT="$work/velt_consumer_pc"
"$work/velt_consumer_pc"
