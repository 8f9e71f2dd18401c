#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# makes their seed corpora, and fuzzes each target for the given number of seconds (default 60).
# The corpora grow in build-fuzz across runs.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail

readonly root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly build_dir="${KEYFERRY_BUILD_DIR:-$root/build}-fuzz"
readonly seconds="${1:-60}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

CC=clang CXX=clang++ KEYFERRY_BUILD_TYPE=RelWithDebInfo "$root/scripts/configure.sh" "$build_dir" -DKEYFERRY_FUZZ=ON
cmake --build "$build_dir" --target receiver_table_fuzzer osc_router_fuzzer make_seed_corpus \
    transmitter_listener_fuzzer make_transmitter_seeds

mkdir -p "$build_dir/corpus" "$build_dir/corpus-osc" "$build_dir/corpus-transmitter"
# The table target's images; the OSC target's datagrams, well-formed ones of every argument type
# and bundles, for the fuzzer to mutate their size fields from.
"$build_dir/fuzz/make_seed_corpus" "$build_dir/corpus" "$build_dir/corpus-osc"
# The listener target's slots, filled by a real publisher.
"$build_dir/fuzz/make_transmitter_seeds" "$build_dir/corpus-transmitter"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cd "$build_dir"

# fuzz TARGET CORPUS: prints the final statistics, or the whole report of whatever it found.
fuzz() {
    local log="$build_dir/$1.log" status=0
    echo "-- $1"
    HOME="$home" "./fuzz/$1" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 "$2" \
        >"$log" 2>&1 || status=$?
    if ((status == 0)); then
        grep -E '^(#[0-9]+ +DONE|stat::)' "$log"
    else
        cat "$log"
        echo "fuzz: $1 found a problem (exit status $status); the input is in $build_dir" >&2
    fi
    return "$status"
}

status=0
fuzz receiver_table_fuzzer corpus || status=$?
fuzz osc_router_fuzzer corpus-osc || status=$?
fuzz transmitter_listener_fuzzer corpus-transmitter || status=$?
exit "$status"
