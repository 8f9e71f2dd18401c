#!/usr/bin/env bash
# Builds for 64-bit Windows with Debian's MinGW-w64 and tests under Debian's Wine: first the
# sender library, the C library and their tests; then the plug-in module itself on the kit
# scripts/fetch-windows-kit.sh caches (`Keyferry Receiver.vst3` in the bundle layout VST3
# prescribes for Windows), checked from its bytes and played under Wine by our own host with a
# Windows peer and a Linux peer (the Linux build's keyferry tool, KEYFERRY_LINUX_TOOL, when there).
# Installs what it needs (scripts/bootstrap.sh, idempotently). The tests run in a temporary HOME,
# in Wine prefixes of each build folder's own, so that two checkouts never share a table.
#   scripts/test-windows.sh
set -euo pipefail

readonly root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly build_dir="${KEYFERRY_WINDOWS_BUILD_DIR:-$root/build-windows}"
readonly module_build_dir="${KEYFERRY_WINDOWS_MODULE_BUILD_DIR:-$build_dir-module}"
linux_tool="${KEYFERRY_LINUX_TOOL:-$root/build/tools/keyferry/keyferry}"
[[ -x "$linux_tool" ]] || linux_tool=""
# The window painted by the Linux build, which the Windows module's window is compared with.
linux_snapshot="$(dirname "$(dirname "$(dirname "${linux_tool:-$root/build/tools/keyferry/keyferry}")")")/snapshots/editor-connected-idle.png"

# The build's tools, the cross compiler and Wine, installed only when missing.
"$root/scripts/bootstrap.sh" >/dev/null

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEYFERRY_PORTABLE_ONLY=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DKEYFERRY_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build_dir"

# Each build folder's Wine prefix, made once (about 8 s) and kept there.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export WINEDEBUG=-all
HOME="$home" WINEPREFIX="$build_dir/wine" ctest --test-dir "$build_dir" --output-on-failure

echo "== windows module"
kit=$("$root/scripts/fetch-windows-kit.sh" | tail -n 1)
cmake -S "$root" -B "$module_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEYFERRY_WINDOWS_MODULE=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-module.cmake" -DKEYFERRY_WINDOWS_KIT="$kit" \
    -DKEYFERRY_JUCE_DIR="$kit/juce" -DKEYFERRY_LINUX_TOOL="$linux_tool" -DKEYFERRY_LINUX_SNAPSHOT="$linux_snapshot" >/dev/null
cmake --build "$module_build_dir"
HOME="$home" WINEPREFIX="$module_build_dir/wine" ctest --test-dir "$module_build_dir" --output-on-failure
