#!/usr/bin/python3
"""Call and response: every note played on the track of transmitter 1 is answered on the track of
receiver 1 exactly one beat later, on its exact sample, until Ctrl-C.

    call_and_response.py [TRANSMITTER [RECEIVER [SEMITONES]]]

The answer is the same note (or SEMITONES higher), its note-off one beat after the note's own.
The two plug-ins count samples from their own start; both stamp each block with the moment it
began on this machine's clock, so a receiver block and a transmitter block that began within a
fraction of a block of each other came in the same host cycle, and the distance between their
counts is the distance between the two counts for good. One beat is 60 / tempo seconds at the
tempo of the note's block."""
import sys
import time

import keyferry


def count_distance(listener, link, patience=5.0):
    """Samples to add to the transmitter's count to get the receiver's: read from the two latest
    block clocks of one host cycle, and only once three readings agree (a reading can straddle
    a cycle, and a host that catches up runs cycles back to back)."""
    readings = []
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        sent, received = listener.clock(), link.clock()
        if sent and received and sent.sample_rate == received.sample_rate and sent.block_length == received.block_length:
            apart = abs(sent.block_start_ns - received.block_start_ns) * 1e-9 * sent.sample_rate
            if apart < sent.block_length / 4:
                readings.append(received.sample_count - sent.sample_count)
                if len(readings) >= 3 and len(set(readings[-3:])) == 1:
                    return readings[-1]
        time.sleep(0.002)
    raise SystemExit("call_and_response: the transmitter and the receiver do not run in one host's cycles")


def main():
    transmitter = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    receiver = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    semitones = int(sys.argv[3]) if len(sys.argv) > 3 else 0

    with keyferry.listen(transmitter) as listener, keyferry.open(receiver) as link:
        distance = count_distance(listener, link)
        print(f"transmitter {transmitter} -> receiver {receiver}: receiver sample = transmitter sample {distance:+d}",
              flush=True)
        for event in listener:
            status = event.bytes[0] & 0xF0 if event.bytes else 0
            tempo = event.clock.tempo if event.clock else None
            if status not in (0x80, 0x90) or len(event.bytes) != 3 or not tempo:
                continue
            beat = round(event.clock.sample_rate * 60.0 / tempo)
            answer = bytes([event.bytes[0], min(127, max(0, event.bytes[1] + semitones)), event.bytes[2]])
            link.send_at(answer, event.sample + distance + beat)
            print(f"{event.sample} {event.bytes.hex(' ')} -> receiver sample {event.sample + distance + beat}",
                  flush=True)


if __name__ == "__main__":
    try:
        main()
    except (keyferry.TransmitterChanged, keyferry.ReceiverChanged, keyferry.ReceiverNotHeld) as gone:
        print(f"call_and_response: stopped, {gone}")
    except KeyboardInterrupt:
        pass
