#!/usr/bin/env python3
"""Puts a MIDI region into a saved Ardour 7 session, as Ardour itself stores a recorded take: a
Standard MIDI File in interchange/<folder>/midifiles/, a Source naming it, a whole-file Region and
a Region in the track's playlist. Ardour 7.3's Lua has no call that makes a MIDI source or region,
so the check writes them the way the program writes its own (a recorded take's entries were the
model; see scripts/check-transmitter-in-ardour.sh). Also writes the notes as JSON, each event with
the timeline sample it must sound on.
    place-region.py SESSION_DIR SESSION_NAME TRACK NOTES_JSON

The session runs at 48 kHz and 120 beats a minute from the start, so a tick (1920 to the quarter
note, Ardour's own resolution) is 12.5 samples: every position below is a whole number of
samples. With the transport rolled from 0 in blocks of 1024 samples, one note starts on a block's
last sample and ends on the next block's first, three events share a block, and some notes overlap."""

import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import standard_midi_file  # noqa: E402

TICKS_PER_QUARTER = 1920
SAMPLES_PER_QUARTER = 24000  # 120 bpm at 48 kHz
REGION_START = 2 * TICKS_PER_QUARTER  # the region starts two quarter notes (48000 samples) into the timeline

# (tick in the region, length in ticks, channel 1-16, key, velocity): even ticks only
NOTES = [
    (0, 960, 1, 60, 100),
    (128, 80, 1, 62, 90),
    (1856, 192, 2, 64, 80),
    (1920, 3840, 1, 67, 70),     # held under the four after it
    (2222, 82, 3, 62, 90),       # on at 75775 and off at 76800: the last and first samples of two blocks
    (2560, 2, 1, 72, 127),       # 25 samples long, and the next note starts as it ends: three events in one block
    (2562, 2, 1, 74, 1),
    (3904, 1200, 10, 36, 110),
    (5122, 958, 16, 84, 64),
]


def samples(ticks):
    value = ticks * SAMPLES_PER_QUARTER / TICKS_PER_QUARTER
    assert value == int(value), "a tick position that is no whole sample"
    return int(value)


def events():
    """Every event of the region: (tick in the region, bytes), in time order, note-offs first at
    equal ticks as a sequencer plays them."""
    out = []
    for tick, length, channel, key, velocity in NOTES:
        out.append((tick, 1, bytes([0x90 | (channel - 1), key, velocity])))
        out.append((tick + length, 0, bytes([0x80 | (channel - 1), key, 0])))
    out.sort(key=lambda e: (e[0], e[1]))
    return [(tick, message) for tick, _, message in out]


def main():
    session_dir, name, track, notes_path = sys.argv[1:5]
    folder = os.path.basename(os.path.normpath(session_dir))
    midi_name = f"{track}-phrase.mid"
    midi_path = os.path.join(session_dir, "interchange", folder, "midifiles", midi_name)
    timed = events()
    with open(midi_path, "wb") as out:
        out.write(standard_midi_file.header(0, 1, TICKS_PER_QUARTER) + standard_midi_file.track(timed))

    length = max(tick for tick, _ in timed) + TICKS_PER_QUARTER
    path = os.path.join(session_dir, name + ".ardour")
    text = open(path, encoding="utf-8").read()
    tree = ElementTree.fromstring(text)
    counter = int(tree.get("id-counter"))
    source_id, whole_id, region_id = counter + 1, counter + 2, counter + 3
    playlist = next(p for p in tree.iter("Playlist") if p.get("name") == track and p.get("type") == "midi")

    def region(id_, name_, whole, start):
        return (f'<Region name="{name_}" muted="0" opaque="1" locked="0" video-locked="0" automatic="{whole}" '
                f'whole-file="{whole}" import="0" external="0" sync-marked="0" left-of-split="0" right-of-split="0" '
                f'hidden="0" position-locked="0" valid-transients="0" start="b0" length="b{length}@b{start}" '
                f'sync-position="b0" ancestral-start="b0" ancestral-length="b0@b0" stretch="1" shift="1" '
                f'layering-index="0" tags="" contents="0" id="{id_}" type="midi" first-edit="nothing" '
                f'source-0="{source_id}" master-source-0="{source_id}"/>')

    source = (f'<Source name="{midi_name}" type="midi" flags="Writable,CanRename" id="{source_id}" '
              f'natural-position="b{REGION_START}" origin=""/>')
    # Text edits rather than a rewrite through ElementTree, which would reorder nothing but would
    # drop the XML declaration and quoting Ardour wrote.
    text = re.sub(r'id-counter="\d+"', f'id-counter="{region_id + 1}"', text, count=1)
    text = text.replace("<Sources/>", f"<Sources>\n    {source}\n  </Sources>", 1)
    text = text.replace("<Regions/>", f"<Regions>\n    {region(whole_id, track + '-phrase', 1, 0)}\n  </Regions>", 1)
    empty = re.compile(r'(<Playlist id="%s"[^>]*?)/>' % re.escape(playlist.get("id")))
    text, replaced = empty.subn(
        lambda m: f"{m.group(1)}>\n      {region(region_id, track + '-phrase.1', 0, REGION_START)}\n    </Playlist>", text)
    if replaced != 1 or "<Sources>" not in text or "<Regions>" not in text:
        sys.exit("place-region.py: the session is not the empty one this expects")
    open(path, "w", encoding="utf-8").write(text)

    start = samples(REGION_START)
    json.dump({"regionStart": start, "notes": len(NOTES),
               "events": [{"sample": start + samples(tick), "bytes": list(message)} for tick, message in timed]},
              open(notes_path, "w"))


if __name__ == "__main__":
    main()
