#!/usr/bin/env python3
"""Measures `keyferry osc` in real time through `keyferry-host`: where bundles tagged 50 ms ahead
land against the host sample that belongs to the tag's moment, with the host's clock on time and
0.5 % fast and slow; where bundles and messages without a tag (which play a fixed latency after
they arrive) land at 64, 1024 and 2048 samples per block; and how many plain messages a second
get through a flood. Writes tables for docs/PERFORMANCE.md to stdout. A benchmark, not a test.
    measure-osc.py BUILD_DIR"""

import mmap
import os
import pathlib
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
BLOCK = 512


def pad(data):
    return data + b"\0" * (4 - len(data) % 4)


def message(address, *ints):
    return pad(address.encode()) + pad(("," + "i" * len(ints)).encode()) + b"".join(struct.pack(">i", i) for i in ints)


def bundle(unix_moment, element):
    t = unix_moment + 2208988800
    return pad(b"#bundle") + struct.pack(">Q", (int(t) << 32) | int((t % 1) * 2**32)) + struct.pack(">i", len(element)) + element


def start(build, env, drift, port, block=BLOCK, options=()):
    bundle_dir = build / "plugin/KeyferryReceiver_artefacts/Release/VST3/Keyferry Receiver.vst3"
    # Into a file: a pipe nobody reads while the host prints hundreds of events a block would
    # stall the host, and with it the receiver's drain.
    output = pathlib.Path(env["HOME"]) / "host.log"
    host = subprocess.Popen([str(build / "tools/host/keyferry-host"), "run", str(bundle_dir), f"--block={block}",
                             f"--rate={RATE}", f"--clock-drift={drift}"], env=env, stdout=open(output, "w"), text=True)
    host.output = output
    while "ready:" not in output.read_text():
        time.sleep(0.01)
    ready = re.search(r"ready: receiver (\d).*sample 0 at (\d+) ns", output.read_text())
    tool = subprocess.Popen([str(build / "tools/keyferry/keyferry"), "osc", ready.group(1), "--port", str(port), *options], env=env,
                            stdout=subprocess.PIPE, text=True)
    tool.stdout.readline()
    return host, tool, int(ready.group(2))


class ClockWatch:
    """Reads the receiver's block clock in clocks.dat every half millisecond while the host runs:
    each block's first sample and the moment the receiver stamped it with, its own clock."""

    def __init__(self, home, receiver):
        self.path = pathlib.Path(home) / ".config/Keyferry/clocks.dat"
        self.offset = 16 + (receiver - 1) * 128
        self.blocks = {}
        self.running = True
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        with open(self.path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as clocks:
            while self.running:
                # The record's sequence lock: even and unchanged around the read.
                sequence, = struct.unpack_from("<I", clocks, self.offset)
                start, count = struct.unpack_from("<QQ", clocks, self.offset + 40)
                if sequence % 2 == 0 and struct.unpack_from("<I", clocks, self.offset)[0] == sequence and start:
                    self.blocks[count] = start
                time.sleep(0.0005)

    def stop(self):
        self.running = False
        self.thread.join()

    def sample_at(self, moment_ns):
        """The receiver's sample for a moment by its own clock: the latest block it stamped before
        the moment, on at the nominal rate."""
        count, start = max(((c, s) for c, s in self.blocks.items() if s <= moment_ns), default=(0, moment_ns))
        return count + (moment_ns - start) / 1e9 * RATE


def landed_times(host):
    """The times the note-ons came out, and how late on average the host woke for a block (ms)."""
    host.terminate()
    host.wait(timeout=30)
    output = host.output.read_text()
    woke = re.search(r"woke ([0-9.]+) us after a block was due", output)
    times = []
    for line in output.splitlines():
        fields = line.split()
        if len(fields) > 4 and fields[0].isdigit() and fields[4:6] == ["Note", "on"]:
            times.append(float(fields[2]))
    return times, float(woke.group(1)) / 1000 if woke else float("nan")


def placement(build, drift, block=BLOCK, untagged=False):
    """Errors (ms) of 40 notes against the host's sample for their moment, how many landed, how late
    the host woke for a block on average (ms), the tool's last status line, the latency it chose
    for messages without a tag (ms), and the errors against the receiver's own block clock."""
    home = tempfile.mkdtemp(prefix="keyferry-osc-")
    env = dict(os.environ, HOME=home)
    port = 21000 + os.getpid() % 1000
    host, tool, sample0 = start(build, env, drift, port, block)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    time.sleep(0.5)
    # A first message makes the tool link to the receiver and start fitting its clock; it says
    # then what latency it chose for messages without a tag.
    udp.sendto(message("/keyferry/cc", 1, 1, 0), ("127.0.0.1", port))
    watch = ClockWatch(home, 1)
    notice = tool.stdout.readline()
    latency = float(re.search(r"play ([0-9.]+) ms after they arrive", notice).group(1))
    # It says it to 0.01 ms; it is a block plus 2 ms.
    assert abs(latency - (block / RATE * 1000 + 2)) < 0.01, notice
    latency = block / RATE * 1000 + 2
    time.sleep(3.0)
    expected, moments = [], []
    for i in range(40):
        note = message("/keyferry/note_on", 1, 60 + i % 12, 100)
        if untagged:
            # It arrives a few microseconds after this, and plays the latency after it arrives.
            moment_mono = time.monotonic_ns() + latency * 1e6
            udp.sendto(note, ("127.0.0.1", port))
        else:
            ahead = 0.05
            moment_mono = time.monotonic_ns() + ahead * 1e9
            udp.sendto(bundle(time.time() + ahead, note), ("127.0.0.1", port))
        # The host's sample for that moment: its clock runs 'drift' fast against this one.
        expected.append((moment_mono - sample0) / 1e9 * RATE * (1 + drift / 100))
        moments.append(moment_mono)
        # Spread over the host's blocks, not in step with them.
        time.sleep(0.1 + 0.0007 * (i % 7))
    time.sleep(0.3)
    tool.terminate()
    status, _ = tool.communicate(timeout=10)
    watch.stop()
    landed, woke_late = landed_times(host)
    subprocess.run(["rm", "-rf", home])
    errors = [(l * RATE - e) / RATE * 1000 for l, e in zip(landed, expected)]
    own = [(l * RATE - watch.sample_at(m)) / RATE * 1000 for l, m in zip(landed, moments)]
    return errors, len(landed), woke_late, status.strip().splitlines()[-1], latency, own


def throughput(build, options=()):
    home = tempfile.mkdtemp(prefix="keyferry-osc-")
    env = dict(os.environ, HOME=home)
    port = 22000 + os.getpid() % 1000
    host, tool, _ = start(build, env, 0.0, port, BLOCK, options)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    time.sleep(0.5)
    packet = message("/keyferry/note_on", 1, 60, 100)
    began, sent = time.monotonic(), 0
    while time.monotonic() - began < 2.0:
        for _ in range(100):
            udp.sendto(packet, ("127.0.0.1", port))
        sent += 100
        time.sleep(0.001)
    time.sleep(0.5)
    tool.terminate()
    status, _ = tool.communicate(timeout=10)
    landed, _ = landed_times(host)
    subprocess.run(["rm", "-rf", home])
    span = landed[-1] - landed[0] if len(landed) > 1 else 1.0
    return sent / 2.0, len(landed) / span, status.strip().splitlines()[-1]


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    # The host stamps each block's clock when it wakes for it, after the block was due: samples
    # placed by those stamps land that much early against the ideal schedule judged here.
    print("| Host clock | Bundles placed | Worst error (ms) | Mean error (ms) | 95 % within (ms) | Mean signed error (ms) "
          "| Host woke late by (ms) | Signed error less that (ms) |")
    print("|---|---|---|---|---|---|---|---|")
    for drift in (0.0, 0.5, -0.5):
        errors, count, woke_late, _, _, _ = placement(build, drift)
        magnitudes = sorted(abs(e) for e in errors)
        p95 = magnitudes[int(0.95 * (len(magnitudes) - 1))]
        signed = statistics.mean(errors)
        print(f"| {drift:+.1f} % | {count} of 40 | {max(magnitudes):.3f} | {statistics.mean(magnitudes):.3f} | {p95:.3f} "
              f"| {signed:+.3f} | {woke_late:.3f} | {signed + woke_late:+.3f} |")
    print()
    # At 48 kHz, the host's clock on time. Against the receiver's own clock: the sample that the
    # block it stamped last before the moment puts there. Against the host's schedule: the sample
    # due at that moment. The jitter is how far apart the 5th and the 95th percentile of the
    # signed errors lie: what moves with where in the host's block a message came, without the
    # few that a busy machine read off the socket or woke the host for late.
    print("| Samples per block | Sent as | Latency (ms) | Notes placed | Median error, own clock (ms) "
          "| Jitter, own clock (ms) | Median error, host's schedule (ms) | Jitter, host's schedule (ms) "
          "| Host woke late by (ms) | Tool's status at the end |")
    print("|---|---|---|---|---|---|---|---|---|---|")

    def jitter(values):
        ordered = sorted(values)
        return ordered[int(0.95 * (len(ordered) - 1))] - ordered[int(0.05 * (len(ordered) - 1))]

    for block in (64, 1024, 2048):
        for untagged in (False, True):
            errors, count, woke_late, status, latency, own = placement(build, 0.0, block, untagged)
            print(f"| {block} | {'untagged' if untagged else 'bundle 50 ms ahead'} | {latency if untagged else 50:.2f} "
                  f"| {count} of 40 | {statistics.median(own):+.3f} | {jitter(own):.3f} | {statistics.median(errors):+.3f} "
                  f"| {jitter(errors):.3f} | {woke_late:.3f} | \"{status}\" |")
    # Each message on its own sample costs a play-at marker (18 bytes) in the ring besides its own
    # 9; as due, it goes without one.
    for options, per_message in (((), 27), (("--as-due",), 9)):
        offered, delivered, status = throughput(build, options)
        ring_rate = RATE / BLOCK * (4096 // per_message)
        print()
        print(f"Flood of plain note-ons for 2 s at {BLOCK} samples per block{', ' + ' '.join(options) if options else ''}: "
              f"{offered:.0f} offered a second, {delivered:.0f} a second came out of the plug-in (a ring a block is "
              f"{ring_rate:.0f}); the tool said: \"{status}\". Packets the system's UDP buffer dropped before the tool saw "
              f"them are not in its count.")


if __name__ == "__main__":
    main()
