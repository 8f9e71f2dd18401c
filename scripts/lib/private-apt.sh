# Sourced by the fetch scripts: runs apt with a configuration of its own, so that a package or a
# source package of another Debian release can be fetched without changing the system's apt
# configuration, lists or cache. The archive is the first Debian mirror the system already uses;
# the keyring is the system's.
#   private_apt_begin "deb-src" "trixie"   # or "deb" for binary packages
#   private_apt source juce=8.0.6+ds-2
#   private_apt download mingw-w64-common=12.0.0-1
# private_apt_begin makes a temporary folder (removed at exit) and updates its lists.

# The first Debian archive URI the system already uses (deb822 or one-line format).
private_apt_mirror() {
    local uri
    uri=$(grep -h -E '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
            | awk '{for (i = 2; i <= NF; ++i) print $i}' | grep -E '/debian/?$' | head -n 1 || true)
    if [[ -z "$uri" ]]; then
        uri=$(grep -h -E '^[[:space:]]*deb(-src)?[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
                | sed -E 's/\[[^]]*\]//' | awk '{print $2}' | grep -E '/debian/?$' | head -n 1 || true)
    fi
    echo "$uri"
}

private_apt_begin() {
    local types="$1" suite="$2" uri
    uri=$(private_apt_mirror)
    if [[ -z "$uri" ]]; then
        echo "private-apt: no Debian mirror found in the system's apt sources" >&2
        return 1
    fi
    private_apt_work=$(mktemp -d)
    # shellcheck disable=SC2064
    trap "rm -rf '$private_apt_work'" EXIT
    mkdir -p "$private_apt_work/lists/partial" "$private_apt_work/archives/partial" "$private_apt_work/sources.list.d" \
        "$private_apt_work/preferences.d"
    cat > "$private_apt_work/sources.list.d/private.sources" <<SOURCES
Types: $types
URIs: $uri
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    : > "$private_apt_work/sources.list"
    : > "$private_apt_work/status"
    private_apt_options=(
        -o "Dir::Etc::SourceList=$private_apt_work/sources.list"
        -o "Dir::Etc::SourceParts=$private_apt_work/sources.list.d"
        -o "Dir::State::Lists=$private_apt_work/lists"
        -o "Dir::State::status=$private_apt_work/status"
        -o "Dir::Etc::Preferences=$private_apt_work/preferences"
        -o "Dir::Etc::PreferencesParts=$private_apt_work/preferences.d"
        -o "Dir::Cache=$private_apt_work/cache"
        -o "Dir::Cache::archives=$private_apt_work/archives"
        -o "APT::Get::List-Cleanup=0"
        -o "APT::Sandbox::User=$(id -un)"
    )
    apt-get "${private_apt_options[@]}" -qq update >&2
}

private_apt() {
    apt-get "${private_apt_options[@]}" -qq "$@" >&2
}
