"""Listening from Python against a real transmitter in keyferry-host, fed a Standard MIDI File."""

import time

import mido
import pytest

import keyferry
from conftest import host_transmitter
from keyferry.listening import bar_and_beat

RATE = 48000
QUARTER = RATE // 2  # samples in a quarter note at 120 bpm


def write_file(folder, messages):
    """A one-track file at 120 bpm, 480 ticks a quarter note; 'messages' as (tick, mido.Message)."""
    midi = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    midi.tracks.append(track)
    now = 0
    for tick, message in messages:
        track.append(message.copy(time=tick - now))
        now = tick
    path = f"{folder}/in.mid"
    midi.save(path)
    return path


@pytest.fixture
def played(home):
    """A transmitter playing notes, a controller and a long system-exclusive message at 120 bpm;
    what it plays, as (sample, mido.Message)."""
    sysex = mido.Message("sysex", data=[i % 128 for i in range(98)])
    messages = [(480, mido.Message("note_on", note=60, velocity=100)), (600, mido.Message("note_off", note=60)),
                (720, mido.Message("control_change", control=7, value=90)), (960, sysex),
                (1000, mido.Message("note_on", note=64, velocity=80, channel=3))]
    path = write_file(home, messages)
    hosted = host_transmitter(home, [f"--midi-in={path}", "--tempo=120"])
    yield hosted, [(tick * QUARTER // 480, message) for tick, message in messages]
    hosted.stop()


def test_every_event_comes_with_its_sample_time_and_quarter_note(played):
    hosted, expected = played
    heard = []
    with keyferry.listen(hosted.number, timeout=10.0, from_start=True) as listener:
        for event in listener:
            heard.append(event)
            if len(heard) == len(expected):
                break
        assert listener.lost == 0

    assert [(event.sample, event.message) for event in heard] == expected
    assert heard[3].bytes == bytes(expected[3][1].bytes()) and len(heard[3].bytes) == 100
    for event in heard:
        assert event.clock.sample_count <= event.sample < event.clock.sample_count + event.clock.block_length
        assert event.time_ns == event.clock.block_start_ns + round(event.offset * 1e9 / RATE)
        assert event.quarter_notes == pytest.approx(event.sample / QUARTER, abs=1e-9)
        assert event.clock.tempo == 120.0 and event.clock.time_signature == (4, 4)
        assert event.bar is None  # the host gives no bar start
    assert [event.time_ns for event in heard] == sorted(event.time_ns for event in heard)


def test_poll_never_waits_and_receive_and_iteration_time_out(home):
    hosted = host_transmitter(home)
    try:
        listener = keyferry.listen(hosted.number)
        assert listener.poll() == []
        assert listener.receive(timeout=0.05) is None
        listener.timeout = 0.05
        assert list(listener) == []
        listener.close()
        with pytest.raises(ValueError):
            listener.poll()
    finally:
        hosted.stop()


def test_errors_say_what_is_wrong(home):
    with pytest.raises(keyferry.NoTransmitters):
        keyferry.listen(1)
    hosted = host_transmitter(home)
    try:
        listed = keyferry.transmitters()
        assert [t.held for t in listed] == [t.number == hosted.number for t in listed]
        assert listed[hosted.number - 1].name == "Transmitter"
        other = 2 if hosted.number == 1 else 1
        with pytest.raises(keyferry.TransmitterNotHeld, match="no transmitter holds that number"):
            keyferry.listen(other)
        for number in (0, 10, "1"):
            with pytest.raises(ValueError):
                keyferry.listen(number)
        listener = keyferry.listen(hosted.number)
    finally:
        hosted.stop()
    with pytest.raises(keyferry.TransmitterChanged):
        listener.receive(timeout=5.0)


@pytest.mark.parametrize("count, receive_first", [
    (3, True),    # receive() left two behind, then the claim ended
    (64, False),  # one full batch, then the end
])
def test_the_last_events_come_out_before_the_end_is_raised(home, count, receive_first):
    path = write_file(home, [(480 + 10 * k, mido.Message("note_on", note=k, velocity=100)) for k in range(count)])
    hosted = host_transmitter(home, [f"--midi-in={path}", "--tempo=120"])
    try:
        listener = keyferry.listen(hosted.number, from_start=True)
        deadline = time.monotonic() + 10.0
        while len(hosted.events) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(hosted.events) == count
        heard = [listener.receive(timeout=5.0)] if receive_first else []
    finally:
        hosted.stop()

    heard += listener.poll()
    assert [event.bytes[1] for event in heard] == list(range(count))
    with pytest.raises(keyferry.TransmitterChanged):
        listener.poll()


@pytest.mark.parametrize("quarter_notes, bar_start, signature, place", [
    (0.0, 0.0, (4, 4), (1, 1.0)),
    (5.5, 4.0, (4, 4), (2, 2.5)),
    (8.25, 4.0, (4, 4), (3, 1.25)),  # late in a block that began in the bar before
    (4.5, 3.0, (6, 8), (2, 4.0)),    # eighth notes as beats
    (1.0, 0.0, (0, 4), None),
    (4004.5, 0.0, (4, 4), (1002, 1.5)),  # a bar start a thousand bars back
    (3.99983, 4.0, (4, 4), (2, 1.0)),    # a position a few samples early on its bar line
    (2.0, 4.0, (4, 4), None),            # a bar start ahead of the place, as one host gives
    (3.5e25, 0.0, (4, 4), None),         # finite but past any timeline: no place, at once
    (1e13, 0.0, (4, 4), None),
    (0.0, -1e13, (4, 4), None),
])
def test_bar_and_beat_from_the_block_clock(quarter_notes, bar_start, signature, place):
    assert bar_and_beat(quarter_notes, bar_start, signature) == place
