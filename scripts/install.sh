#!/usr/bin/env bash
# Installs Keyferry for the current user: the plug-in bundles into ~/.vst3 (where VST3 hosts on
# Linux look), `keyferry` and `keyferry-host` into ~/.local/bin with their man pages, libkeyferry
# with keyferry.h, pkg-config and CMake package files under ~/.local, and the Python package
# `keyferry` into the user site-packages of Debian's own /usr/bin/python3 (not of whatever python3
# comes first on the PATH), recording where its library went so that it loads that one under any HOME.
# Builds what it installs first. For every account at once, install the Debian package
# (scripts/package-deb.sh); into a virtual environment, pip install ./python.
#   scripts/install.sh
set -euo pipefail

readonly root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly build_dir="${KEYFERRY_BUILD_DIR:-$root/build}"
readonly vst3_dir="${KEYFERRY_VST3_INSTALL_DIR:-$HOME/.vst3}"
readonly prefix="$HOME/.local"
readonly site=$(/usr/bin/python3 -c 'import site; print(site.getusersitepackages())')

# Every install location is set here: another script (package-deb.sh) configures the same
# build folder for a system install.
"$root/scripts/configure.sh" "$build_dir" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DKEYFERRY_VST3_INSTALL_DIR:STRING="$vst3_dir" -DKEYFERRY_PYTHON_INSTALL_DIR:STRING="$site"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --build "$build_dir" --target KeyferryReceiver_VST3 KeyferryTransmitter_VST3 keyferry-host keyferry keyferry_c \
    keyferry_c_static
rm -rf "$site/keyferry"
cmake --install "$build_dir" >/dev/null

echo "installed $vst3_dir/Keyferry Receiver.vst3 and $vst3_dir/Keyferry Transmitter.vst3"
echo "installed $prefix/bin/keyferry and $prefix/bin/keyferry-host"
echo "installed libkeyferry, keyferry.h, keyferry.pc and the Keyferry CMake package under $prefix"
echo "installed the Python package keyferry into $site"
