"""Listening to Keyferry Transmitter plug-ins: every MIDI event a track plays, on its exact sample.

    import keyferry

    for event in keyferry.listen(1):
        print(event.sample, event.time, event.bar, event.beat, event.message)

Import it through the package (keyferry.listen, keyferry.Listener, ...)."""

import collections
import ctypes
import math
import time
from dataclasses import dataclass
from typing import Deque, Iterator, List, Optional, Tuple

from . import KeyferryError, _check, _native, _number

_BATCH = 64
_FURTHEST_QUARTER_NOTES = 1e12
_BAR_LINE_SLACK = 1.0 / 64.0  # quarter notes
_WAIT_SLICE = 0.1  # seconds a single wait in the library may take, so that Ctrl-C gets through


@dataclass(frozen=True)
class Transmitter:
    """One of the nine transmitter numbers, as the transmitters' file shows it now."""

    number: int  # 1 to 9, as the plug-in's window shows
    held: bool
    name: str
    id: str


@dataclass(frozen=True)
class TransmitterClock:
    """The clock of the block an event came in. What the host did not say is None.

    block_start_ns is on the clock of time.monotonic_ns()."""

    block: int                  # the block's index on the transmitter's count
    block_start_ns: int         # when the block began
    sample_count: int           # samples the transmitter processed under its claim before the block
    block_length: int
    sample_rate: float
    has_play_head: bool         # the host gave a transport at all
    playing: bool
    tempo: Optional[float]      # quarter notes per minute
    ppq_position: Optional[float]  # quarter notes at the block's first sample
    bar_start: Optional[float]  # quarter notes at the start of the bar the block starts in
    time_signature: Optional[Tuple[int, int]]  # (numerator, denominator)
    host_sample_position: Optional[int]

    @classmethod
    def _from_native(cls, native: "_native.TransmitterClock") -> "TransmitterClock":
        def known(flag: int, value):
            return value if native.flags & flag else None

        signature = (native.time_signature & 0xFFFF, native.time_signature >> 16)
        return cls(int(native.block), int(native.block_start_nanos), int(native.sample_count), int(native.block_length),
                   float(native.sample_rate), bool(native.flags & _native.CLOCK_HAS_PLAY_HEAD),
                   bool(native.flags & _native.CLOCK_PLAYING), known(_native.CLOCK_TEMPO_KNOWN, float(native.tempo)),
                   known(_native.CLOCK_PPQ_KNOWN, float(native.ppq_position)),
                   known(_native.CLOCK_BAR_START_KNOWN, float(native.bar_start)),
                   known(_native.CLOCK_TIME_SIGNATURE_KNOWN, signature),
                   known(_native.CLOCK_HOST_SAMPLE_KNOWN, int(native.host_sample_position)))

    @property
    def samples_per_quarter_note(self) -> Optional[float]:
        """Samples in one quarter note at the block's tempo, where the host gives one."""
        return self.sample_rate * 60.0 / self.tempo if self.tempo and self.tempo > 0 else None


def bar_and_beat(quarter_notes: float, bar_start: float, signature: Tuple[int, int]) -> Optional[Tuple[int, float]]:
    """The bar (1 for the first, counted in this time signature from the timeline's start) and the
    beat in it (1.0 on the bar line, in the signature's beats) of a place in quarter notes, given
    where the bar of its block began. None for a signature no host would give."""
    numerator, denominator = signature
    if numerator <= 0 or denominator <= 0 or not all(map(math.isfinite, (quarter_notes, bar_start))):
        return None
    # Past some sixteen thousand years at 120 bpm the clock is damaged: no place rather than a wrong one.
    if abs(quarter_notes) > _FURTHEST_QUARTER_NOTES or abs(bar_start) > _FURTHEST_QUARTER_NOTES:
        return None
    # A bar start ahead of the place is none of its bars (one host gives the next bar's): no place
    # rather than a negative beat. A place a few samples early on its own bar line is that line.
    if quarter_notes < bar_start - _BAR_LINE_SLACK:
        return None
    bar_length = numerator * 4.0 / denominator
    beats = max(0.0, (quarter_notes - bar_start) * denominator / 4.0)
    bar = round(bar_start / bar_length)
    # An event late in its block can sit in the next bar already, and a host may give a bar start
    # well behind: whole bars past it count on.
    if beats >= numerator:
        whole = math.floor(beats / numerator)
        beats -= whole * numerator
        bar += whole
    return bar + 1, beats + 1.0


@dataclass(frozen=True)
class Event:
    """A MIDI event a transmitter published, with its exact place in time."""

    sample: int                     # its sample on the transmitter's 64-bit count
    time_ns: Optional[int]          # when it sounds, on the clock of time.monotonic_ns()
    bytes: bytes                    # one MIDI message (a system-exclusive message whole)
    lost: int                       # ring entries this listener lost since it started, up to this event
    quarter_notes: Optional[float]  # its place on the host's timeline, where the host gives it
    clock: Optional[TransmitterClock]  # its block's clock

    @property
    def time(self) -> Optional[float]:
        """When it sounds, in seconds on the clock of time.monotonic()."""
        return self.time_ns / 1e9 if self.time_ns is not None else None

    @property
    def offset(self) -> Optional[int]:
        """Samples into its block."""
        return self.sample - self.clock.sample_count if self.clock else None

    @property
    def bar(self) -> Optional[int]:
        """The host's bar it falls in (1 for the first), where the host gives bars."""
        place = self._bar_and_beat()
        return place[0] if place else None

    @property
    def beat(self) -> Optional[float]:
        """The beat in its bar (1.0 on the bar line), where the host gives bars."""
        place = self._bar_and_beat()
        return place[1] if place else None

    @property
    def message(self):
        """The event as a mido.Message; None where mido is not installed."""
        try:
            import mido
        except ImportError:
            return None
        return mido.Message.from_bytes(list(self.bytes))

    def _bar_and_beat(self):
        clock = self.clock
        if self.quarter_notes is None or clock is None or clock.bar_start is None or clock.time_signature is None:
            return None
        return bar_and_beat(self.quarter_notes, clock.bar_start, clock.time_signature)

    @classmethod
    def _from_native(cls, native: "_native.Event") -> "Event":
        has_clock = bool(native.flags & _native.EVENT_HAS_CLOCK)
        return cls(int(native.sample), int(native.nanos) if has_clock else None, ctypes.string_at(native.data, native.size),
                   int(native.lost),
                   float(native.quarter_notes) if native.flags & _native.EVENT_HAS_QUARTER_NOTES else None,
                   TransmitterClock._from_native(native.clock) if has_clock else None)


def _check_number(number: int) -> None:
    if not isinstance(number, int) or not 1 <= number <= _native.NUM_SLOTS:
        raise ValueError(f"a transmitter is a number from 1 to 9, got {number!r}")


def _open(path: Optional[str]):
    handle = ctypes.c_void_p()
    _check(_native.lib.keyferry_listener_open(path.encode() if path else None, ctypes.byref(handle)))
    return handle


def transmitters(path: Optional[str] = None) -> List[Transmitter]:
    """The nine transmitter numbers. 'path' is another transmitters' file than the user's own."""
    handle = _open(path)
    try:
        text = ctypes.create_string_buffer(64)
        listed = []
        for number in range(1, _native.NUM_SLOTS + 1):
            _native.lib.keyferry_transmitter_name(handle, number, text, len(text))
            name = text.value.decode(errors="replace")
            _native.lib.keyferry_transmitter_id(handle, number, text, len(text))
            listed.append(Transmitter(number, bool(_native.lib.keyferry_transmitter_held(handle, number)), name,
                                      text.value.decode(errors="replace")))
        return listed
    finally:
        _native.lib.keyferry_listener_free(handle)


class Listener:
    """Listens to the transmitter that holds a number now. Iterate over it for its events as they
    come (blocking; with a timeout, the iteration ends after that many seconds without one), or
    take them with poll() (never waits) or receive() (one, waiting up to a timeout). Raises
    TransmitterChanged once the transmitter has let its number go and its last events are out.

    The transmitter cannot wake a listener: waiting looks every millisecond."""

    def __init__(self, number: int, timeout: Optional[float] = None, path: Optional[str] = None,
                 from_start: bool = False):
        _check_number(number)
        self.number = number
        self.timeout = None if timeout is None else _number("timeout", timeout)
        self._pending: Deque[Event] = collections.deque()
        self._lost = 0
        self._end: Optional[KeyferryError] = None  # raised by the next poll, after the events before it
        self._batch = (_native.Event * _BATCH)()
        self._handle = _open(path)
        try:
            _check(_native.lib.keyferry_listener_attach(self._handle, number, 1 if from_start else 0), f"transmitter {number}")
        except KeyferryError:
            self.close()
            raise

    @property
    def lost(self) -> int:
        """Ring entries lost so far: overwritten before this listener read them."""
        return self._lost

    def poll(self) -> List[Event]:
        """Every event published since the last call, in order; [] when none. Never waits."""
        if self._end is not None:
            raise self._end
        events = list(self._pending)
        self._pending.clear()
        while True:
            try:
                taken = self._take(None)
            except KeyferryError as end:
                # The events before the end are the claim's last ones: they come out first.
                if not events:
                    raise
                self._end = end
                return events
            events.extend(taken)
            if len(taken) < _BATCH:
                return events

    def receive(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event, waiting up to 'timeout' seconds for it (None: as long as it takes);
        None when none came in time."""
        deadline = None if timeout is None else time.monotonic() + _number("timeout", timeout)
        if self._end is not None and not self._pending:
            raise self._end
        while not self._pending:
            wait = _WAIT_SLICE
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    self._pending.extend(self._take(None))
                    break
                wait = min(left, _WAIT_SLICE)
            self._pending.extend(self._take(wait))
        return self._pending.popleft() if self._pending else None

    def clock(self) -> Optional[TransmitterClock]:
        """The clock of the latest block the transmitter processed; None before its first."""
        native = _native.TransmitterClock()
        result = _native.lib.keyferry_listener_clock(self._live(), ctypes.byref(native), ctypes.sizeof(native))
        if result == _native.KEYFERRY_NO_CLOCK:
            return None
        _check(result)
        return TransmitterClock._from_native(native)

    def _take(self, wait: Optional[float]) -> List[Event]:
        count, lost = ctypes.c_size_t(), ctypes.c_uint64()
        if wait is None:
            result = _native.lib.keyferry_listener_poll(self._live(), self._batch, _BATCH, ctypes.sizeof(_native.Event),
                                                        ctypes.byref(count), ctypes.byref(lost))
        else:
            result = _native.lib.keyferry_listener_wait(self._live(), max(0, math.ceil(wait * 1000)), self._batch, _BATCH,
                                                        ctypes.sizeof(_native.Event), ctypes.byref(count), ctypes.byref(lost))
        self._lost += lost.value
        _check(result, f"transmitter {self.number}")
        return [Event._from_native(self._batch[i]) for i in range(count.value)]

    def __iter__(self) -> Iterator[Event]:
        return self

    def __next__(self) -> Event:
        event = self.receive(self.timeout)
        if event is None:
            raise StopIteration
        return event

    def close(self) -> None:
        if getattr(self, "_handle", None):
            _native.lib.keyferry_listener_free(self._handle)
            self._handle = ctypes.c_void_p()

    def _live(self):
        if not self._handle:
            raise ValueError("the listener is closed")
        return self._handle

    def __enter__(self) -> "Listener":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def __del__(self):
        self.close()


def listen(number: int, timeout: Optional[float] = None, path: Optional[str] = None, from_start: bool = False) -> Listener:
    """Listens to transmitter 'number' (1-9) from now on (from_start: from the start of its claim,
    as far as its ring still holds it). Iterating blocks for each event; with 'timeout' seconds,
    the iteration ends once none came for that long. Raises NoTransmitters, TransmitterNotHeld or
    TableError."""
    return Listener(number, timeout, path, from_start)
