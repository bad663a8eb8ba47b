#!/usr/bin/env python3
"""End to end: the real sender, through the real plug-in, into the real host.

Copies the three deliverables into a fresh directory with a udp.ini on a free
port, starts the host with --json --count N, sends each datagram
of tests/fixtures/datagrams.txt with the sender, and compares the host's
output with tests/fixtures/events.jsonl line by line. The same fixture and
this same driver serve the Linux build and, with --runner naming the Wine
wrapper, the Windows one, so agreeing with it shows they agree.

The record's bytes after a text's terminator have no defined value (see
include/talvex.h): the fixture shows them as "--" and they are not compared.
Nor, with --address-slots (32-bit builds), are string slots' values: there a
slot holds the string's address, which the host's "ext" shows it followed.
"""
import argparse
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"
# Below the ranges systems pick from for port 0 (Linux from 32768, Windows
# from 49152): no socket asking for any free port is given ours meanwhile.
UNPICKED_PORTS = range(20000, 32000)
# Where each text field of the 228-byte record lies: (offset, length).
TEXT_FIELDS = ((0, 64), (64, 124))
# The extended parameters: Count, then four Kinds, then four Values.
EXT_COUNT, EXT_KINDS, EXT_VALUES = 192, 196, 212
EK_STRING = 0


def unpicked_port():
    """A port found free, picked at random so that parallel runs seldom meet."""
    for port in random.sample(UNPICKED_PORTS, 100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    sys.exit("no free port found")


def little_endian(record, offset):
    """The 32-bit integer at `offset`, or None where it is masked."""
    word = "".join(record[offset:offset + 4])
    return int.from_bytes(bytes.fromhex(word), "little") if "-" not in word else None


def mask_undefined(line, address_slots=False):
    """The JSON line with the record's undefined bytes (after a terminator,
    within a text field; with address_slots, a string slot's value) shown as
    "--"."""
    found = re.search(r'"record": "([0-9a-f-]*)"', line)
    if not found:
        return line  # compared as it is, so the difference shows
    text = found.group(1)
    record = [text[i:i + 2] for i in range(0, len(text), 2)]
    for offset, length in TEXT_FIELDS:
        field = record[offset:offset + length]
        if "00" in field:
            end = offset + field.index("00") + 1
            record[end:offset + length] = ["--"] * (offset + length - end)
    if address_slots and len(record) >= EXT_VALUES + 16:
        count = little_endian(record, EXT_COUNT) or 0
        for slot in range(min(count, 4)):
            if little_endian(record, EXT_KINDS + 4 * slot) == EK_STRING:
                value = EXT_VALUES + 4 * slot
                record[value:value + 4] = ["--"] * 4
    return line[:found.start(1)] + "".join(record) + line[found.end(1):]


def wait_until_listening(port, host, deadline):
    """The host is up once its port shows in the kernel's table, bound to
    127.0.0.1 or, as Wine binds it, to any address. Binding the port to probe
    it would race with the listener's own bind."""
    wanted = (f"0100007F:{port:04X}", f"00000000:{port:04X}")
    while time.monotonic() < deadline:
        if host.poll() is not None:
            return False
        with open("/proc/net/udp") as table:
            if any(line.split()[1] in wanted for line in table.readlines()[1:]):
                return True
        time.sleep(0.05)
    return False


def stop_by_signal(runner, work, args, port):
    """Without --count the host runs until a signal, then stops the plug-in,
    closes it and exits 0, leaving the port free."""
    host = subprocess.Popen(runner + [str(work / args.host)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=work)
    try:
        if not wait_until_listening(port, host, time.monotonic() + 60):
            sys.exit("the host did not start listening")
        subprocess.run(runner + [str(work / args.sender), "A,B,1,'x'"], cwd=work, check=True,
                       timeout=60)
        line = host.stdout.readline().decode().rstrip("\n")
        if line != "A B param=1 ext=['x']":
            sys.exit(f"unexpected event line: {line!r}")
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=60)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    if host.returncode != 0:
        sys.exit(f"the host exited with {host.returncode} after SIGTERM")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", port))  # fails if the listener survived
    print("one event printed; SIGTERM ended the host with status 0 and freed the port")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory of the built deliverables")
    parser.add_argument("--host", required=True)
    parser.add_argument("--sender", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--runner", default="",
                        help="runs each program, e.g. the Wine wrapper for the Windows build")
    parser.add_argument("--stop-by-signal", action="store_true",
                        help="instead: one event, then SIGTERM must end the host with status 0")
    parser.add_argument("--address-slots", action="store_true",
                        help="a 32-bit build: string slots hold addresses, not compared")
    parser.add_argument("--write-fixture", action="store_true",
                        help="store this run's output as the expected events (review it!)")
    args = parser.parse_args()

    datagrams = (FIXTURES / "datagrams.txt").read_text().splitlines()
    fixture = FIXTURES / "events.jsonl"
    expected = [mask_undefined(line, args.address_slots)
                for line in fixture.read_text().splitlines()]
    runner = [args.runner] if args.runner else []

    with tempfile.TemporaryDirectory(prefix="talvex-e2e-") as work:
        work = pathlib.Path(work)
        for name in (args.host, args.sender, args.library):
            shutil.copy2(pathlib.Path(args.bin) / name, work / name)
        port = unpicked_port()
        # Read by the plug-in and the sender alike, since both lie here.
        (work / "udp.ini").write_text(f"[Setup]\nPort={port}\nRemoteHost=localhost\n")

        if args.stop_by_signal:
            stop_by_signal(runner, work, args, port)
            return
        host = subprocess.Popen(
            runner + [str(work / args.host), "--json", "--count", str(len(datagrams))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
        try:
            if not wait_until_listening(port, host, time.monotonic() + 60):
                sys.exit(f"the host did not start listening: {host.stderr.read1().decode()}")
            for datagram in datagrams:
                sent = subprocess.run(runner + [str(work / args.sender), datagram],
                                      cwd=work, capture_output=True, timeout=60)
                if sent.returncode != 0:
                    sys.exit(f"the sender failed ({sent.returncode}): {sent.stderr.decode()}")
            out, err = host.communicate(timeout=60)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()

    if host.returncode != 0:
        sys.exit(f"the host exited with {host.returncode}: {err.decode()}")
    got = [mask_undefined(line, args.address_slots) for line in out.decode("ascii").splitlines()]
    if args.write_fixture:
        (FIXTURES / "events.jsonl").write_text("\n".join(got) + "\n")
        expected = got
    if got != expected:
        for number, (want, have) in enumerate(zip(expected, got), 1):
            if want != have:
                print(f"line {number} differs:\n  expected {want}\n  got      {have}")
        print(f"{len(got)} lines, {len(expected)} expected")
        sys.exit(1)
    print(f"{len(got)} events match the fixture")


if __name__ == "__main__":
    main()
