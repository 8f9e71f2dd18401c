#!/usr/bin/env python3
"""The Windows module played under Wine, one scenario per run (CTest runs each as a test):

    run_under_wine.py SCENARIO --module BUNDLE --host EXE --peer EXE [--linux-tool PATH] [--snapshot-dir DIR]

Our host (keyferry_wine_host.exe) loads the module under Wine; a Windows peer (the C library's
example, under Wine) and a Linux peer (the keyferry tool, outside Wine, writing into the prefix's
AppData\\Roaming\\Keyferry\\receivers.dat as a Linux path) play into it. Exit status: 0 passed,
1 failed, 77 skipped (what the scenario needs is missing here)."""

import argparse
import getpass
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import queue
import zlib

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
BLOCK = 512
SKIP = 77


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Wine:
    """Where the Windows programs run: under Wine in a prefix of the tests' own, kept between runs
    (made once, about 8 s), or as they are on Windows itself."""

    def __init__(self, display=False):
        if os.name == "nt":
            # The user's own folder on Windows itself: only where a runner's account is the tests'.
            if os.environ.get("KEYFERRY_TESTS_OWN_APPDATA") != "1":
                raise Skipped("on Windows itself the scenarios empty %APPDATA%\\Keyferry: set KEYFERRY_TESTS_OWN_APPDATA=1")
            self.launcher, self.env = [], dict(os.environ)
            self.folder = pathlib.Path(os.environ["APPDATA"]) / "Keyferry"
        else:
            cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache"))
            prefix = pathlib.Path(os.environ.get("WINEPREFIX", cache / "keyferry" / "wine"))
            if display:
                # Wine's server starts its desktop with the display of the first program it runs, so
                # a window needs a server of its own (a prefix of its own), started under the display.
                prefix = prefix.with_name(prefix.name + "-display")
            prefix.mkdir(parents=True, exist_ok=True)
            self.launcher, self.env = [WINE], dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
            if display:
                subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True)
            self.folder = prefix / "drive_c" / "users" / getpass.getuser() / "AppData" / "Roaming" / "Keyferry"
        shutil.rmtree(self.folder, ignore_errors=True)  # every scenario starts with no table

    def command(self, *arguments):
        return [*self.launcher, *map(str, arguments)]

    def run(self, *arguments, timeout=60):
        return subprocess.run(self.command(*arguments), env=self.env, capture_output=True, text=True, timeout=timeout)

    def start(self, *arguments):
        return Process(self.command(*arguments), self.env)


class Process:
    """A process whose output lines are read as they come."""

    def __init__(self, command, env):
        # A session of its own, so that ending it ends what it started (xvfb-run's display and
        # Wine's process) and nothing is left behind.
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        start_new_session=os.name != "nt")
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, predicate, what, timeout=30.0):
        """The first line from now on that predicate accepts; fails after timeout seconds."""
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise Failed(f"{what}: not seen (output so far: {self.seen[-10:]})")
            self.seen.append(line)
            if predicate(line):
                return line

    def kill(self):
        if os.name == "nt":
            self.process.kill()
        else:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()


def fields(line):
    return dict(part.split("=", 1) for part in line.split() if "=" in part)


def events(line):
    return line.startswith("event ")


def declarations(arguments, wine):
    result = wine.run(arguments.host, arguments.module, "declare")
    check(result.returncode == 0, f"declare failed: {result.stdout}")
    expected = [
        "factory vendor=Halvork url= email= flags=16",
        "class 0 cid=ABCDEF019182FAEB4876726B4B667972 category=Audio Module Class name=Keyferry Receiver "
        "subcategories=Fx vendor=Halvork version=1.0.0 sdk=VST 3.7.12 cardinality=2147483647 flags=0",
        "class 1 cid=ABCDEF011234ABCD4876726B4B667972 category=Component Controller Class name=Keyferry Receiver "
        "subcategories=Fx vendor=Halvork version=1.0.0 sdk=VST 3.7.12 cardinality=2147483647 flags=0",
        "class 2 cid=ABCDEF01C0DEF00D4876726B4B667972 category=Plugin Compatibility Class name=Keyferry Receiver "
        "subcategories= vendor=Halvork version=1.0.0 sdk=VST 3.7.12 cardinality=2147483647 flags=0",
    ]
    check(result.stdout.splitlines() == expected, f"declared:\n{result.stdout}")


def peers_play(arguments, wine):
    host = wine.start(arguments.host, arguments.module, "play", "60")
    try:
        check(host.wait_for(lambda line: line.startswith("ready"), "ready") == "ready Receiver 1", "not receiver 1")

        if arguments.linux_tool:
            # From outside Wine, into the same file: on its sample within the next block.
            table = wine.folder / "receivers.dat"
            subprocess.run([arguments.linux_tool, "--table", str(table), "send", "1", "--at", "100", "note-on", "1", "60", "100"],
                           check=True, capture_output=True)
            note = fields(host.wait_for(events, "the Linux peer's note"))
            check(int(note["sample"]) % BLOCK == 100 and note["key"] == "60", f"Linux peer's note: {note}")

        # The Windows peer plays a note on and, 0.5 s later by the receiver's clock, off: timed,
        # through the block clock the module publishes, the two are 24000 samples apart exactly.
        peer = wine.run(arguments.peer, "1")
        check(peer.returncode == 0 and "(timed)" in peer.stdout, f"Windows peer: {peer.stdout} {peer.stderr}")
        on = fields(host.wait_for(lambda line: "note-on" in line, "the Windows peer's note on"))
        off = fields(host.wait_for(lambda line: "note-off" in line, "the Windows peer's note off"))
        check(int(off["sample"]) - int(on["sample"]) == 24000, f"note on {on}, off {off}")

        if arguments.linux_tool:
            subprocess.run([arguments.linux_tool, "--table", str(wine.folder / "receivers.dat"), "panic", "1"],
                           check=True, capture_output=True)
            silence = [fields(host.wait_for(events, "the silencing events")) for _ in range(32)]
            check(len({event["sample"] for event in silence}) == 1, "silencing events on one sample")
            check(sorted((int(e["channel"]), int(e["controller"])) for e in silence)
                  == sorted((channel, controller) for channel in range(16) for controller in (120, 123)),
                  f"silencing events: {silence}")
    finally:
        host.kill()
    if not arguments.linux_tool:
        print("the Windows peer played; no Linux keyferry tool (--linux-tool) for the peer outside Wine and the reset")
        return SKIP


def state_round_trip(arguments, wine):
    result = wine.run(arguments.host, arguments.module, "state")
    check(result.returncode == 0, f"state failed: {result.stdout}")
    lines = {}
    for line in result.stdout.splitlines():
        for key in ("first", "second before", "second after"):
            if line.startswith(key + " "):
                lines[key] = line[len(key) + 1:]
    first = lines["first"]
    check(first.startswith("Receiver 1\\x0") and first.endswith("JUCEPrivateData"), f"stored state: {first}")
    check(lines["second before"].startswith("Receiver 2\\x0"), f"second instance: {lines['second before']}")
    check(lines["second after"] == first, f"restored: {lines['second after']}")


def holder_record(wine, slot):
    data = (wine.folder / "holders.dat").read_bytes()
    platform, = struct.unpack_from("<I", data, 16 + 128 * slot + 4)
    process_id, = struct.unpack_from("<Q", data, 16 + 128 * slot + 48)
    return platform, process_id


def holders(arguments, wine):
    first = wine.start(arguments.host, arguments.module, "play", "120")
    second = third = None
    try:
        check(first.wait_for(lambda line: line.startswith("ready"), "first ready") == "ready Receiver 1", "first")
        platform, process_id = holder_record(wine, 0)
        check(platform == 2 and process_id != 0, f"a Windows process's record: platform {platform}, id {process_id}")

        second = wine.start(arguments.host, arguments.module, "play", "120")
        check(second.wait_for(lambda line: line.startswith("ready"), "second ready") == "ready Receiver 2",
              "a running holder's slot was taken")

        first.kill()  # ended without releasing its slot
        third = wine.start(arguments.host, arguments.module, "play", "120")
        check(third.wait_for(lambda line: line.startswith("ready"), "third ready") == "ready Receiver 1",
              "the killed holder's slot was not freed")
    finally:
        for process in (first, second, third):
            if process:
                process.kill()


def read_bmp(path):
    data = path.read_bytes()
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):
        row = data[offset + y * stride: offset + y * stride + width * 3]
        rows.append([(row[3 * x + 2], row[3 * x + 1], row[3 * x]) for x in range(width)])
    return width, height, rows


def read_png(path):
    """An 8-bit RGB or RGBA, non-interlaced PNG (as the Linux snapshots are) as rows of RGB."""
    data = path.read_bytes()
    position, idat, header = 8, b"", None
    while position < len(data):
        (length,) = struct.unpack_from(">I", data, position)
        kind, body = data[position + 4: position + 8], data[position + 8: position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and colour in (2, 6) and interlace == 0, f"{path}: an 8-bit RGB(A) non-interlaced PNG")
    channels = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1: (y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                nearest = min((abs(estimate - left), 0, left), (abs(estimate - up), 1, up), (abs(estimate - corner), 2, corner))
                line[i] = (line[i] + nearest[2]) & 0xFF
        rows.append([tuple(line[x * channels: x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def bounds(rows, colour, shortest_run=1):
    """The box (left, top, right, bottom) of the pixels of a colour that lie in horizontal runs of
    at least shortest_run of them (text's anti-aliasing makes short runs of any grey), or None."""
    found = []
    for y, row in enumerate(rows):
        x = 0
        while x < len(row):
            end = x
            while end < len(row) and row[end] == colour:
                end += 1
            if end - x >= max(1, shortest_run):
                found += [(x, y), (end - 1, y)]
            x = max(end, x + 1)
    if not found:
        return None
    xs, ys = [x for x, _ in found], [y for _, y in found]
    return min(xs), min(ys), max(xs), max(ys)


def editor(arguments, wine):
    display = []
    if os.name != "nt":
        if not shutil.which("xvfb-run"):
            print("no xvfb-run: the window needs a display")
            return SKIP
        display = ["xvfb-run", "-a"]
    shot = pathlib.Path(arguments.snapshot_dir) / "editor-under-wine.bmp"
    shot.unlink(missing_ok=True)
    host = Process(display + wine.command(arguments.host, arguments.module, "editor", shot), wine.env)
    try:
        view = host.wait_for(lambda line: line.startswith("view") or line.startswith("refused"), "the view")
        check(view == "view 280x120 resizable=0", view)
        captured = host.wait_for(lambda line: line.startswith("captured") or line.startswith("refused"), "the capture")
        check(captured == "captured 280x120 ok", captured)
    finally:
        # Closing the view does not return under Wine 8 (README, "Windows"): the host is ended.
        host.kill()
    width, height, rows = read_bmp(shot)
    check((width, height) == (280, 120), f"screenshot {width}x{height}")
    colours = {pixel for row in rows for pixel in row}
    if colours == {(0, 0, 0)}:
        print("Wine drew nothing into the window: its DXGI CreateSwapChainForComposition is a stub, which the "
              "framework's Direct2D renderer needs")
        return SKIP
    # Against the Linux snapshot of the same state (connected, no activity): the background, and
    # the connection light and the activity bar's track each in its place, within a pixel.
    snapshot = pathlib.Path(arguments.linux_snapshot)
    if not snapshot.is_file():
        print(f"drawn, but no Linux snapshot ({snapshot}) to compare with")
        return SKIP
    linux_width, linux_height, linux_rows = read_png(snapshot)
    check((linux_width, linux_height) == (width, height), f"the Linux snapshot is {linux_width}x{linux_height}")
    check(rows[0][0] == linux_rows[0][0] and rows[-1][-1] == linux_rows[-1][-1], "background colour")
    for name, colour, run in (("connection light", (0x4C, 0xAF, 0x50), 1), ("activity bar's track", (0x3A, 0x3A, 0x3A), 20)):
        here, there = bounds(rows, colour, run), bounds(linux_rows, colour, run)
        check(here is not None and there is not None and all(abs(a - b) <= 1 for a, b in zip(here, there)),
              f"the {name}: {here} under Wine, {there} on Linux")
    return 0


SCENARIOS = {
    "Declarations": declarations,
    "PeersPlayOnTheirSamples": peers_play,
    "StateRoundTrip": state_round_trip,
    "HoldersJudgedByWindowsIdentity": holders,
    "Editor": editor,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=SCENARIOS)
    parser.add_argument("--module", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--linux-tool", default="")
    parser.add_argument("--snapshot-dir", default=".")
    parser.add_argument("--linux-snapshot", default="", help="the Linux build's snapshots/editor-connected-idle.png")
    arguments = parser.parse_args()
    if os.name != "nt" and not os.access(WINE, os.X_OK):
        print("no Wine here")
        return SKIP
    try:
        return SCENARIOS[arguments.scenario](arguments, Wine(display=arguments.scenario == "Editor")) or 0
    except Skipped as why:
        print(why)
        return SKIP
    except (Failed, subprocess.SubprocessError) as error:
        print(f"FAILED: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
