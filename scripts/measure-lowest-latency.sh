#!/usr/bin/env bash
# The lowest `keyferry play --latency` that brings 10^4 events through keyferry-host at 64-sample
# blocks in real time with 0 late: 5000 notes 2 ms apart (each 100 ms long), once per latency;
# prints play's own report. A benchmark, not a test.
#   scripts/measure-lowest-latency.sh [BUILD_DIR]   (LATENCIES="0 1 2 5" to choose)
set -u
readonly root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
B="${1:-$root/build}"
W=$(mktemp -d); export HOME=$W
python3 "$root/scripts/make-pulse.py" $W/p.mid 5000 2 >/dev/null
BUNDLE="$B/plugin/KeyferryReceiver_artefacts/Release/VST3/Keyferry Receiver.vst3"
for L in ${LATENCIES:-2 5 10 20}; do
  "$B/tools/host/keyferry-host" run "$BUNDLE" --block=64 --seconds=14 > $W/host.log 2>&1 &
  H=$!
  for i in $(seq 100); do grep -q ready $W/host.log && break; sleep 0.05; done
  echo "latency $L ms: $("$B/tools/keyferry/keyferry" play $W/p.mid 1 --latency $L --quiet 2>&1 | tail -1)"
  wait $H
done
rm -rf $W
