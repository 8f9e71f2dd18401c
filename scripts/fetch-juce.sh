#!/usr/bin/env bash
# Fetches JUCE 8.0.6 as Debian's trixie source package (with Debian's patches applied)
# into a cache folder outside the clone, and prints the unpacked folder.
#
# apt runs with a private configuration (scripts/lib/private-apt.sh): the system's apt
# configuration is never changed.
set -euo pipefail

readonly juce_version="8.0.6+ds-2"
readonly cache_root="${KEYFERRY_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/keyferry}"
readonly source_dir="$cache_root/juce-$juce_version"

if [[ -f "$source_dir/CMakeLists.txt" ]]; then
    echo "$source_dir"
    exit 0
fi

# shellcheck source=lib/private-apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/private-apt.sh"
private_apt_begin deb-src trixie

echo "fetch-juce: fetching juce $juce_version" >&2
mkdir -p "$cache_root"
download="$private_apt_work/download"
mkdir -p "$download"
(cd "$download" && private_apt source "juce=$juce_version")

unpacked=$(find "$download" -mindepth 1 -maxdepth 1 -type d -name 'juce-*' | head -n 1)
if [[ ! -f "$unpacked/CMakeLists.txt" ]]; then
    echo "fetch-juce: the source package did not unpack" >&2
    exit 1
fi
rm -rf "$source_dir" "$source_dir.partial"
mv "$unpacked" "$source_dir.partial"
mv "$source_dir.partial" "$source_dir"
echo "$source_dir"
