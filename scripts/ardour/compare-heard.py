#!/usr/bin/env python3
"""Compares what `keyferry listen --json` heard from a transmitter in Ardour with the region's
events (place-region.py's JSON): every event must be heard once, in order, with its bytes, on the
timeline sample the region puts it on (the host's sample of its block plus its offset), and at one
and the same distance from it on the transmitter's own sample count. Events the host adds itself
(the controllers Ardour sends on every channel when the transport stops) are counted, not judged.
With ANSWERS_JSONL (what a second transmitter heard after the receiver that call_and_response.py
answered on) every region event must also come out of the receiver once, BEAT_SAMPLES later on the
timeline.
    compare-heard.py NOTES_JSON HEARD_JSONL [ANSWERS_JSONL BEAT_SAMPLES]"""

import json
import sys


def read_heard(path):
    """The note events a listener printed, all its events and its summary."""
    heard, summary = [], None
    for line in open(path):
        record = json.loads(line)
        if record.get("summary"):
            summary = record
        else:
            heard.append(record)
    return [h for h in heard if h["bytes"][0] & 0xE0 == 0x80], heard, summary  # note-on and -off, any channel


def compare_answers(expected, path, beat):
    answers, _, _ = read_heard(path)
    wanted = sorted((e["sample"] + beat, e["bytes"]) for e in expected)
    got = sorted((a["hostSample"], a["bytes"]) for a in answers)
    print(f"answers: {len(got)} note events out of the receiver, {len(wanted)} wanted one beat ({beat} samples) "
          f"after the region's")
    for (want_sample, want_bytes), (got_sample, got_bytes) in zip(wanted, got):
        mark = "ok" if (want_sample, want_bytes) == (got_sample, got_bytes) else "WRONG"
        print(f"    wanted at {want_sample:7d} {want_bytes}, came out at {got_sample:7d} {got_bytes}  {mark}")
    return [] if wanted == got else ["the answers are not each region event one beat later"]


def main():
    expected = json.load(open(sys.argv[1]))["events"]
    notes, heard, summary = read_heard(sys.argv[2])
    others = len(heard) - len(notes)
    faults = []
    if summary is None:
        faults.append("the listener printed no summary")
    if any(h["lost"] for h in heard):
        faults.append("the listener lost events")
    if len(notes) != len(expected):
        faults.append(f"heard {len(notes)} note events, the region has {len(expected)}")

    distances = set()
    for n, (want, got) in enumerate(zip(expected, notes)):
        mark = "ok"
        if got["bytes"] != want["bytes"] or got["hostSample"] != want["sample"] or not got["playing"]:
            mark = "WRONG"
            faults.append(f"event {n + 1}")
        distances.add(got["sample"] - want["sample"])
        print(f"{n + 1:2d}  region sample {want['sample']:7d}  heard at host sample {got['hostSample']}, transmitter "
              f"sample {got['sample']} (block {got['block']}, offset {got['offset']:4d})  {got['event']}  {mark}")
    if len(distances) > 1:
        faults.append(f"the transmitter's count moved against the timeline: distances {sorted(distances)}")

    print(f"{len(notes)} of {len(expected)} region events heard on their samples"
          f"{'' if not distances else f', transmitter count = timeline + {min(distances)}'}; "
          f"{others} other events (the host's own); lost {summary['lost'] if summary else '?'}")
    if len(sys.argv) > 4:
        faults += compare_answers(expected, sys.argv[3], int(sys.argv[4]))
    if faults:
        print("FAILED: " + "; ".join(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
