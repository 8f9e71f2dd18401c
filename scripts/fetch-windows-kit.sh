#!/usr/bin/env bash
# Puts what building the plug-in module for 64-bit Windows with Debian's MinGW-w64 needs into a
# cache folder outside the clone, once, and prints the folder:
#   mingw/  MinGW-w64 12 headers and import libraries (Debian trixie's mingw-w64-x86-64-dev and
#           mingw-w64-common, architecture all) and a static zlib (libz-mingw-w64-dev), unpacked
#           from their .deb files, never installed: the framework's Direct2D and DirectWrite code
#           needs declarations bookworm's version 10 lacks;
#   deps/   static libpng and libjpeg built with the cross compiler from bookworm's sources (the
#           framework's copies are stripped from Debian's source package);
#   juce/   a copy of the framework with cmake/windows/juce-8.0.6-mingw.patch applied; the
#           framework's own tree stays untouched.
# Each part is made again only when missing or made from other inputs than now (its stamp says
# which); one run at a time holds the kit's lock, so that checkouts side by side share it safely.
#   scripts/fetch-windows-kit.sh
set -euo pipefail

readonly root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly cache_root="${KEYFERRY_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/keyferry}"
readonly kit="$cache_root/windows-kit"
readonly mingw_version="12.0.0-5"
readonly patch_file="$root/cmake/windows/juce-8.0.6-mingw.patch"

# shellcheck source=lib/private-apt.sh
source "$root/scripts/lib/private-apt.sh"

mkdir -p "$kit"
exec 9>"$kit/.lock"
flock 9

if [[ "$(cat "$kit/mingw/.done" 2>/dev/null)" != "$mingw_version"* ]]; then
    echo "fetch-windows-kit: MinGW-w64 $mingw_version headers and libraries" >&2
    rm -rf "$kit/mingw" "$kit/mingw.partial"
    mkdir -p "$kit/mingw.partial"
    (
        private_apt_begin deb trixie
        cd "$private_apt_work"
        # The pinned version, or trixie's current one once the archive has moved on.
        private_apt download "mingw-w64-x86-64-dev=$mingw_version" "mingw-w64-common=$mingw_version" libz-mingw-w64-dev \
            || private_apt download mingw-w64-x86-64-dev mingw-w64-common libz-mingw-w64-dev
        for package in ./*.deb; do
            dpkg-deb -x "$package" "$kit/mingw.partial"
        done
        # What was unpacked: the pinned version first, so that the next run knows it has it.
        echo "$mingw_version $(dpkg-deb -f mingw-w64-x86-64-dev_*.deb Version)" > "$kit/mingw.partial/.done"
    )
    mv "$kit/mingw.partial" "$kit/mingw"
fi
readonly sysroot="$kit/mingw/usr/x86_64-w64-mingw32"

readonly deps_inputs="bookworm libpng1.6 libjpeg-turbo $(sha256sum "$root/cmake/mingw-w64.cmake" | cut -d' ' -f1)"
if [[ "$(cat "$kit/deps/.done" 2>/dev/null)" != "$deps_inputs" ]]; then
    echo "fetch-windows-kit: static libpng and libjpeg for Windows" >&2
    rm -rf "$kit/deps" "$kit/deps.partial"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (
        private_apt_begin deb-src bookworm
        cd "$work"
        private_apt source --download-only libpng1.6 libjpeg-turbo
        tar -xf libpng1.6_*.orig.tar.* && tar -xf libjpeg-turbo_*.orig.tar.*
        cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_INSTALL_PREFIX="$kit/deps.partial" -DCMAKE_C_COMPILER_LAUNCHER=ccache -Wno-dev)
        cmake -S libpng-*/ -B png-build "${cross[@]}" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
            -DZLIB_INCLUDE_DIR="$sysroot/include" -DZLIB_LIBRARY="$sysroot/lib/libz.a" >/dev/null
        cmake --build png-build >/dev/null && cmake --install png-build >/dev/null
        cmake -S libjpeg-turbo-*/ -B jpeg-build "${cross[@]}" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF >/dev/null
        cmake --build jpeg-build >/dev/null && cmake --install jpeg-build >/dev/null
        # The framework reads jpeglib's internal declarations too, as Debian's package installs them.
        cp libjpeg-turbo-*/jpegint.h "$kit/deps.partial/include/"
    )
    rm -rf "$work"
    echo "$deps_inputs" > "$kit/deps.partial/.done"
    mv "$kit/deps.partial" "$kit/deps"
fi

juce_dir=$("$root/scripts/fetch-juce.sh")
patch_sum="$(basename "$juce_dir") $(sha256sum "$patch_file" | cut -d' ' -f1)"
if [[ "$(cat "$kit/juce/.patched" 2>/dev/null)" != "$patch_sum" ]]; then
    echo "fetch-windows-kit: the framework patched for MinGW" >&2
    rm -rf "$kit/juce" "$kit/juce.partial"
    cp -a "$juce_dir" "$kit/juce.partial"
    (cd "$kit/juce.partial" && patch -p1 --quiet --forward < "$patch_file")
    echo "$patch_sum" > "$kit/juce.partial/.patched"
    mv "$kit/juce.partial" "$kit/juce"
fi

echo "$kit"
