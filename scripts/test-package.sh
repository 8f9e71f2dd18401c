#!/usr/bin/env bash
# Checks the Debian package as a new user would get it: builds it from the plain build folder
# (scripts/package-deb.sh), runs lintian (no errors allowed), installs it with apt-get, and then,
# as a user of its own with a temporary HOME and nothing else in the environment (env -i):
#   - keyferry-host loads the plug-in from /usr/lib/vst3, and Ardour's VST3 scanner finds it there
#     (where Ardour is installed);
#   - with that plug-in running in keyferry-host, `keyferry list` shows its receiver held, and a
#     note comes out of it from each of: a C program built with pkg-config, one built with
#     find_package(Keyferry), Debian's /usr/bin/python3, and a fresh virtual environment into
#     which pip installs python/ (offline: the build's setuptools and wheel from Debian's wheels);
# and at last purges the package and checks that every file it installed is gone and nothing
# else changed, the user's ~/.config/Keyferry included. Needs root (or sudo) for apt-get; leaves
# the machine without the package, also when a check fails. Run by scripts/test.sh.
#   scripts/test-package.sh
set -euo pipefail

readonly root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

# What the checks need beyond the build's own tools, installed only when missing.
needed=(lintian python3-venv python3-wheel-whl)
missing=()
for package in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
    echo "test-package: installing ${missing[*]}"
    "${sudo_cmd[@]}" apt-get -qq update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -qq install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
chmod 755 "$work"
user="keyferry-check"
purge() {
    if dpkg-query -W -f='${Status}' keyferry 2>/dev/null | grep -q 'installed'; then
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -qq purge -y keyferry >/dev/null
    fi
}
cleanup() {
    [[ -n "${host:-}" ]] && kill "$host" 2>/dev/null && wait "$host" 2>/dev/null
    purge
    id "$user" >/dev/null 2>&1 && "${sudo_cmd[@]}" userdel "$user"
    "${sudo_cmd[@]}" rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "test-package: $*" >&2
    exit 1
}

echo "== package"
deb=$(KEYFERRY_XZ_LEVEL=1 "$root/scripts/package-deb.sh" "$work" | tail -n 1)
echo "$deb"

echo "== lintian (at $SECONDS s)"
# Exit status 1 is what lintian found (errors among it fail below); anything else is lintian failing.
lintian_status=0
lintian "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
((lintian_status <= 1)) || fail "lintian itself failed (status $lintian_status)"
! grep -q '^E: ' "$work/lintian.txt" || fail "lintian reports errors"

# Everything outside the places that change on their own (logs, caches, apt's and dpkg's own
# records, users' homes), to compare after the purge.
file_list() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
        -o -path /var/log -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/backups \
        -o -path /root -o -path /home -o -path /work -o -path /etc/passwd -o -path /etc/group -o -path /etc/shadow \
        -o -path /etc/gshadow -o -path '/etc/*-' -o -path /etc/subuid -o -path /etc/subgid \) -prune -o -print 2>/dev/null | sort
}

echo "== install (at $SECONDS s)"
purge # a package left by an earlier run that was killed
file_list >"$work/before.txt"
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -qq install -y "$deb" >/dev/null
dpkg-query -L keyferry >"$work/installed.txt"

# A user of its own with a temporary HOME; every command runs with nothing else set.
id "$user" >/dev/null 2>&1 || "${sudo_cmd[@]}" useradd --no-create-home --shell /bin/sh "$user"
home="$work/home"
mkdir -p "$home" "$home/src"
# What the user builds from: the C example, the find_package consumer, the Python sources.
cp -r "$root/capi" "$root/sender" "$root/protocol" "$root/python" "$root/VERSION" "$home/src/"
cp -r "$root/tests/capi/consumer" "$home/src/consumer"
rm -rf "$home/src/python/build" "$home/src/python"/*.egg-info
"${sudo_cmd[@]}" chown -R "$user" "$home"
# setpriv runs the command in its own process (no parent left to forward signals), so that
# stopping the background host stops the host itself.
as_user() {
    (exec_as_user "$@")
}
exec_as_user() {
    exec "${sudo_cmd[@]}" setpriv --reuid="$user" --regid="$user" --init-groups \
        env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}

echo "== the plug-in in /usr/lib/vst3 (at $SECONDS s)"
bundle="/usr/lib/vst3/Keyferry Receiver.vst3"
as_user keyferry-host check "$bundle" || fail "keyferry-host cannot load $bundle"
if [[ -x /usr/lib/ardour7/ardour-vst3-scanner ]]; then
    as_user LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f "$bundle" >"$work/ardour.txt" 2>&1 \
        || { cat "$work/ardour.txt"; fail "Ardour's VST3 scanner failed on $bundle"; }
    grep -q 'Found Plugin: Keyferry Receiver' "$work/ardour.txt" || { cat "$work/ardour.txt"; fail "Ardour's scanner did not find the plug-in"; }
    echo "Ardour's VST3 scanner: found Keyferry Receiver in $bundle"
fi

echo "== peers into the plug-in running in keyferry-host (at $SECONDS s)"
exec_as_user keyferry-host run "$bundle" --block=256 >"$work/host.txt" 2>&1 &
host=$!
for _ in $(seq 100); do
    grep -q '^ready: receiver' "$work/host.txt" && break
    kill -0 "$host" 2>/dev/null || { cat "$work/host.txt"; fail "keyferry-host ended"; }
    sleep 0.1
done
receiver=$(sed -n 's/^ready: receiver \([1-9]\).*/\1/p' "$work/host.txt")
[[ -n "$receiver" ]] || fail "keyferry-host got no receiver"

as_user keyferry list >"$work/list.txt" || { cat "$work/list.txt"; fail "keyferry list failed"; }
grep -q "^ *$receiver .*held" "$work/list.txt" || { cat "$work/list.txt"; fail "keyferry list does not show receiver $receiver held"; }
echo "keyferry list: receiver $receiver held"

# shellcheck disable=SC2016
as_user sh -c 'cc -std=c99 -Wall -Werror "$HOME/src/capi/examples/send_note.c" -o "$HOME/send_note" $(pkg-config --cflags --libs keyferry)' \
    || fail "the C example does not build with pkg-config"
as_user cmake -S "$home/src/consumer" -B "$home/consumer" -DEXAMPLE_SOURCE="$home/src/capi/examples/send_note.c" >/dev/null \
    || fail "find_package(Keyferry) fails"
as_user cmake --build "$home/consumer" >/dev/null || fail "the find_package consumer does not build"
as_user "$home/send_note" "$receiver" || fail "the pkg-config build did not send"
as_user "$home/consumer/send_note" "$receiver" || fail "the find_package build did not send"

send_from_python() { # PYTHON KEY: sends a note-on of KEY and says which library the package loaded
    as_user "$1" -c "import sys, keyferry
with keyferry.open($receiver) as link:
    link.send([0x90, $2, 100])
print(sys.executable, keyferry._native.lib._name)"
}
send_from_python /usr/bin/python3 62 || fail "Debian's python3 did not send"

as_user /usr/bin/python3 -m venv "$home/venv"
as_user "$home/venv/bin/pip" install -q --no-index --find-links /usr/share/python-wheels "$home/src/python" \
    || fail "pip cannot install python/ into a virtual environment"
send_from_python "$home/venv/bin/python" 64 || fail "the virtual environment did not send"

# The C programs' note (60) twice, then 62 and 64, each on its way out of the plug-in.
for _ in $(seq 100); do
    [[ $(grep -c 'Note on' "$work/host.txt") -ge 4 ]] && break
    sleep 0.1
done
kill "$host" && wait "$host" || true
host=
notes=$(grep -o 'Note on [A-G]#*[0-9]' "$work/host.txt" | sort | uniq -c | awk '{print $1 "x" $4}' | paste -sd ' ')
[[ "$notes" == "2xC3 1xD3 1xE3" ]] || { cat "$work/host.txt"; fail "the plug-in let out $notes, not 2xC3 1xD3 1xE3"; }
echo "the plug-in let out: $notes"

echo "== remove (at $SECONDS s)"
( cd "$home/.config" && find Keyferry -type f -exec md5sum {} + | sort ) >"$work/config-before.txt"
purge
file_list >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" || fail "removing the package left the file list changed"
( cd "$home/.config" && find Keyferry -type f -exec md5sum {} + | sort ) | diff "$work/config-before.txt" - \
    || fail "removing the package changed ~/.config/Keyferry"
echo "removed: $(wc -l <"$work/installed.txt") paths gone, nothing else changed, ~/.config/Keyferry kept"
echo "test-package: all checks passed in $SECONDS s"
