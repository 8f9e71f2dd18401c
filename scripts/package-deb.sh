#!/usr/bin/env bash
# Builds the Debian package keyferry_<VERSION>_<arch>.deb with dpkg-deb, from the plain build
# folder (build/, or KEYFERRY_BUILD_DIR): no build of its own beyond what that folder lacks.
#   scripts/package-deb.sh [OUTPUT_DIR]      (default: the build folder; prints the .deb's path last)
#
# The package holds exactly what `cmake --install` installs for prefix /usr (every component:
# a further plug-in or tool with an install rule comes along), placed in a staging folder with
# DESTDIR, then made ready as Debian's debhelper would: binaries stripped, man pages and the
# Debian changelog compressed, permissions normalised, the copyright file, Depends computed by
# dpkg-shlibdeps from the binaries, md5sums, an shlibs file and ldconfig trigger for libkeyferry,
# and maintainer scripts that byte-compile the Python package and remove what that made.
# KEYFERRY_MAINTAINER sets the Maintainer field; KEYFERRY_XZ_LEVEL the compression (default 6,
# dpkg's own; the test uses 1: 15 s less here for a third more bytes).
set -euo pipefail

readonly root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly build_dir="${KEYFERRY_BUILD_DIR:-$root/build}"
readonly out_dir="$(mkdir -p "${1:-$build_dir}" && cd "${1:-$build_dir}" && pwd)"
readonly debian="$root/packaging/debian"
readonly maintainer="${KEYFERRY_MAINTAINER:-Halvork <packages@halvork.invalid>}"
readonly version="$(cat "$root/VERSION")"
# dpkg-dev and the rest of the build's tools first: an empty multiarch folder would put the
# library into /usr/lib.
"$root/scripts/bootstrap.sh" >/dev/null
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
readonly arch multiarch
# File times in the package: the last commit's, so that the same sources give the same package.
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$root/VERSION")}"
export SOURCE_DATE_EPOCH

# A system layout for the same build folder: only install locations change, nothing is rebuilt.
"$root/scripts/configure.sh" "$build_dir" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
    -DKEYFERRY_VST3_INSTALL_DIR:STRING=lib/vst3 -DKEYFERRY_PYTHON_INSTALL_DIR:STRING=lib/python3/dist-packages
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --build "$build_dir" # everything an install rule may name; nothing to do after scripts/test.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
readonly package="$work/keyferry"
umask 022
DESTDIR="$package" cmake --install "$build_dir" >/dev/null

# Binaries as dh_strip leaves them: no symbols beyond what linking needs, no comment or note.
while IFS= read -r -d '' file; do
    [[ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" == '177ELF' ]] || continue
    strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
done < <(find "$package" -type f ! -name '*.a' -print0)
find "$package" -type f -name '*.a' -exec strip --strip-debug --remove-section=.comment --remove-section=.note \
    --enable-deterministic-archives {} +

doc="$package/usr/share/doc/keyferry"
mkdir -p "$doc"
install -m 644 "$debian/copyright" "$doc/copyright"
"$debian/make-changelog.py" "$root/CHANGELOG.md" "$version" "$maintainer" "$SOURCE_DATE_EPOCH" >"$doc/changelog"
gzip -9n "$doc/changelog"
find "$package/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +

# Permissions as dh_fixperms sets them: shared objects (libraries and plug-in modules) are not
# programs; only what is in bin is.
find "$package" -type d -exec chmod 755 {} +
find "$package" -type f -exec chmod 644 {} +
find "$package/usr/bin" -type f -exec chmod 755 {} +

# Depends from the binaries' needs; python3 for the Python module and its maintainer scripts.
mkdir -p "$work/debian"
printf 'Source: keyferry\n\nPackage: keyferry\nArchitecture: any\n' >"$work/debian/control"
mapfile -t binaries < <(find "$package" -type f \( -path '*/bin/*' -o -name '*.so' -o -name '*.so.*' \) | sort)
shlibs=$(cd "$work" && dpkg-shlibdeps -O -l"$package/usr/lib/$multiarch" "${binaries[@]}" 2>"$work/shlibdeps.log" \
    | sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.log" >&2; exit 1; }
depends="$shlibs, python3:any"

mkdir -p "$package/DEBIAN"
install -m 755 "$debian/postinst" "$debian/prerm" "$package/DEBIAN/"
install -m 644 "$debian/triggers" "$package/DEBIAN/"
printf 'libkeyferry 1 keyferry (>= %s)\n' "$version" >"$package/DEBIAN/shlibs"
(cd "$package" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$package/DEBIAN/md5sums"
installed_size=$(du -sk --exclude=DEBIAN "$package" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@INSTALLED_SIZE@|$installed_size|" -e "s|@DEPENDS@|$depends|" "$debian/control.in" >"$package/DEBIAN/control"

find "$package" -newermt "@$SOURCE_DATE_EPOCH" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
deb="$out_dir/keyferry_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz -z"${KEYFERRY_XZ_LEVEL:-6}" --build "$package" "$deb" >/dev/null
echo "$deb"
