"""The call-and-response example's mapping from a transmitter's sample count to a receiver's: it
must take the two counts' difference only from blocks of one host cycle, and only once readings
agree, since a host catching up runs cycles back to back."""

import importlib.util
import pathlib
from types import SimpleNamespace

import pytest

_path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "call_and_response.py"
_loader_entry = importlib.util.spec_from_file_location("call_and_response", _path)
call_and_response = importlib.util.module_from_spec(_loader_entry)
_loader_entry.loader.exec_module(call_and_response)

BLOCK = 1024
RATE = 48000.0
BLOCK_NS = int(BLOCK / RATE * 1e9)


def clock(count, start_ns, length=BLOCK, rate=RATE):
    return SimpleNamespace(sample_count=count, block_start_ns=start_ns, block_length=length, sample_rate=rate)


class Scripted:
    """A listener or link whose clock() gives one reading after another, then repeats the last."""

    def __init__(self, readings):
        self.readings = list(readings)

    def clock(self):
        return self.readings.pop(0) if len(self.readings) > 1 else self.readings[0]


def cycles(first_count, first_ns, n, late_ns=0):
    """Clocks of n consecutive cycles; late_ns shifts each block's start (another plug-in's turn)."""
    return [clock(first_count + k * BLOCK, first_ns + k * BLOCK_NS + late_ns) for k in range(n)]


# The receiver started 5000 samples after the transmitter: its count is 5000 behind in every cycle.
TRANSMITTER = cycles(100_000, 10**12, 6)
RECEIVER = cycles(95_000, 10**12, 6, late_ns=30_000)

CASES = {
    "one cycle each time": (TRANSMITTER, RECEIVER),
    # The receiver's latest block is already the next cycle's in the first three readings: a block
    # apart on the clock, so not paired, however well they agree.
    "the receiver a cycle ahead at first": (TRANSMITTER, RECEIVER[1:4] + RECEIVER[3:]),
    # A host catching up ran two cycles 20 us apart: the first reading pairs the wrong blocks, and
    # three agreeing readings outvote it.
    "cycles back to back": ([clock(100_000, 10**12)] + TRANSMITTER[1:],
                            [clock(95_000 + BLOCK, 10**12 + 20_000)] + RECEIVER[1:]),
}


@pytest.mark.parametrize("sent,received", CASES.values(), ids=CASES.keys())
def test_count_distance_pairs_blocks_of_one_cycle(sent, received):
    assert call_and_response.count_distance(Scripted(sent), Scripted(received)) == -5000


@pytest.mark.parametrize("received", [clock(95_000, 10**12, length=512), clock(95_000, 10**12, rate=44100.0), None],
                         ids=["another block length", "another sample rate", "no clock"])
def test_count_distance_refuses_plugins_in_other_cycles(received):
    with pytest.raises(SystemExit):
        call_and_response.count_distance(Scripted([clock(100_000, 10**12)]), Scripted([received]), patience=0.05)
