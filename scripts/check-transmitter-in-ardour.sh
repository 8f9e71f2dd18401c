#!/usr/bin/env bash
# Checks the transmitter in a real DAW: Debian's headless Ardour 7 (installed here if missing, since
# only this check needs it) on its Dummy backend at 48 kHz and 1024 samples per block, 120 beats a
# minute, a MIDI track holding a MIDI region and the built Keyferry Transmitter. While the transport
# plays the region, `keyferry listen 1 --json` runs beside Ardour; then every note-on and note-off
# of the region must have been heard once, in order, on the timeline sample the region puts it on
# and at one fixed distance from it on the transmitter's own count.
# Ardour 7.3's Lua makes no MIDI region, so scripts/ardour/place-region.py writes one into the saved
# session as Ardour stores a recorded take (a Standard MIDI File, its Source and its Regions), and
# Ardour loads it back: the script checks that Ardour reads all the region's notes before it plays.
# With --answer it also runs python/examples/call_and_response.py from transmitter 1 to a Keyferry
# Receiver on a second track, followed there by a second transmitter: every region event must come
# out of the receiver exactly one beat (24000 samples) later on the timeline.
#   scripts/check-transmitter-in-ardour.sh [--answer]
set -euo pipefail

readonly root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly build_dir="${KEYFERRY_BUILD_DIR:-$root/build}"
answer="${1:-}"

if ! command -v ardour7-lua >/dev/null; then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get -qq update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -qq install -y --no-install-recommends ardour
fi

"$root/scripts/configure.sh" "$build_dir"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --build "$build_dir" --target KeyferryTransmitter_VST3 keyferry ${answer:+KeyferryReceiver_VST3 keyferry_c}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME/.vst3"
bundles=("transmitter/KeyferryTransmitter_artefacts/Release/VST3/Keyferry Transmitter.vst3")
[[ -z $answer ]] || bundles+=("plugin/KeyferryReceiver_artefacts/Release/VST3/Keyferry Receiver.vst3")
for bundle in "${bundles[@]}"; do
    name=$(basename "$bundle" .vst3)
    cp -r "$build_dir/$bundle" "$HOME/.vst3/"
    # Ardour trusts a scan cache only if it is newer than the module: a copy made in the same
    # second as the scan would count as changed since.
    touch -d "2 seconds ago" "$HOME/.vst3/$name.vst3/Contents/x86_64-linux/$name.so"
    LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/$name.vst3" >/dev/null
done

quiet() { grep -v -e '^\[Info\]' -e 'Falling back to Reasonable Synth' -e 'Butler drops' -e 'call-slot\|call slot' || true; }

ardour7-lua "$root/scripts/ardour/make-midi-session.lua" "$work/session" Phrase 2>&1 | quiet
python3 "$root/scripts/ardour/place-region.py" "$work/session" check Phrase "$work/notes.json"
notes=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["notes"])' "$work/notes.json")

keyferry="'$build_dir/tools/keyferry/keyferry'"
listener="$keyferry listen 1 --json --from-start >'$work/heard.jsonl' 2>'$work/listen.log'"
answers=()
if [[ -n $answer ]]; then
    # The answers are heard through transmitter 2, after the receiver on the second track.
    answerer="$keyferry listen 2 --json >'$work/answers.jsonl' 2>>'$work/listen.log' &
        KEYFERRY_LIBRARY='$build_dir/capi/libkeyferry.so.1' PYTHONPATH='$root/python' \
        exec python3 '$root/python/examples/call_and_response.py' 1 1 >'$work/answer.log' 2>&1"
    answers=("$work/answers.jsonl" 24000)
fi
ardour7-lua "$root/scripts/ardour/play-region.lua" "$work/session" Phrase "$notes" 4 "$listener" ${answer:+"$answerer"} 2>&1 | quiet
# Each listener, and the example, ends by itself once its transmitter has gone.
for output in "$work/heard.jsonl" ${answer:+"$work/answers.jsonl"}; do
    for _ in $(seq 50); do
        grep -q '"summary"' "$output" 2>/dev/null && break
        sleep 0.1
    done
done
cat "$work/listen.log"
[[ -z $answer ]] || cat "$work/answer.log"
python3 "$root/scripts/ardour/compare-heard.py" "$work/notes.json" "$work/heard.jsonl" "${answers[@]}"
