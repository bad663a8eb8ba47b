#!/usr/bin/env python3
"""End to end: the real sender, through the real plug-in, into the real host.

Copies the three deliverables into a fresh directory with a udp.ini on a free
port, starts the host with --json --count N, sends each datagram
of tests/fixtures/datagrams.txt with the sender and each of
tests/fixtures/datagrams-utf8.txt straight from here, and compares the host's
output with tests/fixtures/events.jsonl line by line. Each line must also read
back with json.loads to the type and ID bytes of its record. The same fixture
and this same driver serve the Linux build and, with --runner naming the Wine
wrapper, the Windows one, so agreeing with it shows they agree.

The record's bytes after a text's terminator have no defined value (see
include/talvex.h): the fixture shows them as "--" and they are not compared.
Nor, with --address-slots (32-bit builds), are string slots' values: there a
slot holds the string's address, which the host's "ext" shows it followed.

Other modes: --stop-by-signal, --listening (the line saying where the host
listens, its exit when it cannot, and natively why --setup opens no dialog)
and --explain (--explain and --version).
"""
import argparse
import ast
import codecs
import json
import os
import pathlib
import random
import re
import select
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


def bytes_as_code_points(error):
    """What the host writes for bytes that are not well-formed UTF-8: each
    as the code point of the same number."""
    return "".join(chr(b) for b in error.object[error.start:error.end]), error.end


codecs.register_error("talvex-bytes", bytes_as_code_points)


def shown_path(path, runner):
    """A path as the host prints it: under Wine, on its drive Z:."""
    return "Z:" + str(path).replace("/", "\\") if runner else str(path)


def check_round_trip(line):
    """json.loads gives back the type and ID as the record holds them."""
    event = json.loads(line)
    record = bytes.fromhex(event["record"])
    for key, offset in (("type", 0), ("id", 64)):
        text = record[offset:record.index(0, offset)].decode("utf-8", "talvex-bytes")
        if event[key] != text:
            sys.exit(f"{key} {event[key]!r} does not read back as the record's {text!r}: {line}")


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


def end(process):
    """Kills `process` if it still runs (a check that failed half-way), and
    waits for it."""
    if process.poll() is None:
        process.kill()
        process.wait()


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
        line = read_line_until(host.stdout, "", time.monotonic() + 60)
        if line is None:
            sys.exit("the host printed no event line within 60 s of the sender's datagram")
        if line != "A B param=1 ext=['x']":
            sys.exit(f"unexpected event line: {line!r}")
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=60)
    finally:
        end(host)
    if host.returncode != 0:
        sys.exit(f"the host exited with {host.returncode} after SIGTERM")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", port))  # fails if the listener survived
    print("one event printed; SIGTERM ended the host with status 0 and freed the port")


def read_line_until(stream, wanted, deadline):
    """The first line of `stream` that starts with one of `wanted` (any line
    for ""), or None once `deadline` passes or the stream ends."""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            break
        line = stream.readline()
        if not line:
            break
        line = line.decode().rstrip("\r\n")
        if line.startswith(wanted):
            return line
    return None


def listens_as_said(runner, work, args, port_line, note):
    """Runs the host for one event: its start line must end with `note` and
    name the port it really listens on, which gets the event."""
    host = subprocess.Popen(runner + [str(work / args.host), "--count", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
    try:
        line = read_line_until(host.stderr, ("talvex-host: listening", "talvex-host: cannot"),
                               time.monotonic() + 60)
        found = re.fullmatch(r"talvex-host: listening on 127\.0\.0\.1:(\d+) \((.*)\)", line or "")
        if not found or found.group(2) != note:
            sys.exit(f"{port_line}: the host said {line!r}, not listening with ({note})")
        bound = int(found.group(1))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(b"SAID,PORT,7", ("127.0.0.1", bound))
        out, _ = host.communicate(timeout=60)
    finally:
        end(host)
    if host.returncode != 0 or out.decode().strip() != "SAID PORT param=7 ext=[]":
        sys.exit(f"{port_line}: no event on port {bound} ({host.returncode}): {out.decode()!r}")
    return bound


def cannot_listen(runner, work, args, held_port, note):
    """With `held_port` held here, the host must exit with status 1 at once.
    Natively the plug-in's own line says why, and the host's follows; under
    Wine the host probes the port before Start instead, since the plug-in's
    error would be a message box there."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        try:
            holder.bind(("127.0.0.1", held_port))
        except OSError:
            pass  # held by another program: as good for this check
        host = subprocess.run(runner + [str(work / args.host)], capture_output=True, cwd=work,
                              timeout=60)
    said = host.stderr.decode().splitlines()
    where = f"talvex-host: cannot listen on 127.0.0.1:{held_port}: "
    if runner:
        lines = [f"{where}Address already in use ({note})"]
        told = lines[0] in said and not any("Winsock" in s for s in said)
    else:
        lines = ["Talvex: Winsock Error: Address already in use.",
                 f"{where}the plug-in said why above ({note})"]
        told = any(said[i:i + 2] == lines for i in range(len(said)))
        if args.sanitized_threads and not told:
            # The thread sanitizer's own thread, started with the listener's,
            # outlives it: the host cannot tell that the plug-in has failed,
            # and says so once its wait ends, after the plug-in's own line.
            lines = [lines[0], f"{where}the listener did not bind ({note})"]
            told = any(said[i:i + 2] == lines for i in range(len(said)))
    if host.returncode != 1 or not told:
        sys.exit(f"with port {held_port} taken the host exited with {host.returncode} "
                 f"and said {said}, not {lines}")


def listening(runner, work, args, port):
    """The host names the address and port it listens on and the settings
    file, notes a port that differs from the file's, and exits with status 1
    naming them when it cannot listen."""
    settings = shown_path(work / "udp.ini", runner)
    ini = work / "udp.ini"
    ini.write_text(f"[Setup]\nPort={port + 65536}\n")
    listens_as_said(runner, work, args, f"Port={port + 65536}",
                    f"settings: {settings}, where Port={port + 65536}: a port is its low 16 bits")
    ini.write_text("[Setup]\nPort=0\n")
    picked = listens_as_said(runner, work, args, "Port=0",
                             f"settings: {settings}, where Port=0: a port the system picked")
    ini.write_text(f"[Setup]\nPort={port}\n")
    cannot_listen(runner, work, args, port, f"settings: {settings}")
    ini.unlink()
    # Without a file the defaults: 9876, held here only for the moment the
    # host takes to fail, so that the check does not depend on who uses it.
    cannot_listen(runner, work, args, 9876, f"no settings file {settings}: defaults in use")
    if not runner:
        setup_refused(work, args, port)
    print(f"Port={port + 65536} listened on {port}, Port=0 on {picked}, as the host said; "
          "a port taken ended it with status 1 and its address, port and settings")


def unheld_display():
    """A display no X server holds now (no lock file, no socket): looked for
    at run time, since any number named here could be another run's."""
    number = 1000 + os.getpid() % 1000
    while (pathlib.Path(f"/tmp/.X{number}-lock").exists()
           or pathlib.Path(f"/tmp/.X11-unix/X{number}").exists()):
        number += 1
    return f":{number}"


def setup_refused(work, args, port):
    """--setup says why the dialog cannot open instead of announcing it: no
    display, or no dialog module beside the plug-in (none is copied here)."""
    (work / "udp.ini").write_text(f"[Setup]\nPort={port}\n")
    for display, why in ((None, "no display (DISPLAY is not set)"),
                         (unheld_display(), f"{work / 'libtalvex-setup.so'} is missing")):
        environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        if display:
            environment["DISPLAY"] = display
        host = subprocess.Popen([str(work / args.host), "--setup", "--count", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work,
                                env=environment)
        try:
            if not wait_until_listening(port, host, time.monotonic() + 60):
                sys.exit("the host did not start listening")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                sender.sendto(b"A,B", ("127.0.0.1", port))
            _, err = host.communicate(timeout=60)
        finally:
            end(host)
        said = err.decode().splitlines()
        if f"talvex-host: the setup dialog cannot open: {why}" not in said or any(
                "setup dialog open" in line for line in said):
            sys.exit(f"with DISPLAY={display} the host said {said}")


def explain(runner, work, args):
    """--explain prints what the plug-in makes of a text and exits 0 for an
    event, 1 for none; --explain - reads one text a line; --version."""
    def run(arguments, given=""):
        done = subprocess.run(runner + [str(work / args.host)] + arguments, cwd=work,
                              input=given.encode(), capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode().replace("\r\n", "\n")

    cases = (
        (["--explain", "DOOR, FRONT, 1, 'open'"], "", 0, '  ID     " FRONT"\n'),
        (["--explain", "A,,1"], "", 1,
         '"A,,1" gives no event: the ID, after the first comma, is blank\n'),
        (["--explain", "-"], "A,B\nT,I,1,'x\n", 0, "  warning: E0 'x has no closing quote"),
        (["--explain", "-"], "A,B\nNO COMMA\n", 1, '"NO COMMA" gives no event'),
        (["--version"], "", 0, f"talvex-host {args.version}\n"),
    )
    for arguments, given, status, said in cases:
        got_status, out = run(arguments, given)
        if got_status != status or said not in out:
            sys.exit(f"{arguments} with {given!r} on its input exited with {got_status} and "
                     f"printed {out!r}: wanted {status} and {said!r}")
    print(f"{len(cases)} runs of --explain and --version said what they should")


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
    parser.add_argument("--listening", action="store_true",
                        help="instead: where the host says it listens, and exit 1 when it cannot")
    parser.add_argument("--explain", action="store_true",
                        help="instead: --explain's output and exit status, and --version")
    parser.add_argument("--version", default="", help="the version --version must print")
    parser.add_argument("--sanitized-threads", action="store_true",
                        help="the programs are built with the thread sanitizer")
    parser.add_argument("--address-slots", action="store_true",
                        help="a 32-bit build: string slots hold addresses, not compared")
    parser.add_argument("--write-fixture", action="store_true",
                        help="store this run's output as the expected events (review it!)")
    args = parser.parse_args()

    datagrams = (FIXTURES / "datagrams.txt").read_text().splitlines()
    # Sent from here, not by the sender: a Windows program's command line is
    # text in the system's code page, not the bytes given.
    raw_datagrams = [ast.literal_eval(line) for line in
                     (FIXTURES / "datagrams-utf8.txt").read_text().splitlines()]
    fixture = FIXTURES / "events.jsonl"
    expected = [mask_undefined(line, args.address_slots)
                for line in fixture.read_text(encoding="utf-8").splitlines()]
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
        if args.listening:
            listening(runner, work, args, port)
            return
        if args.explain:
            explain(runner, work, args)
            return
        count = len(datagrams) + len(raw_datagrams)
        host = subprocess.Popen(
            runner + [str(work / args.host), "--json", "--count", str(count)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
        try:
            if not wait_until_listening(port, host, time.monotonic() + 60):
                sys.exit(f"the host did not start listening: {host.stderr.read1().decode()}")
            for datagram in datagrams:
                sent = subprocess.run(runner + [str(work / args.sender), datagram],
                                      cwd=work, capture_output=True, timeout=60)
                if sent.returncode != 0:
                    sys.exit(f"the sender failed ({sent.returncode}): {sent.stderr.decode()}")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                for datagram in raw_datagrams:
                    sender.sendto(datagram, ("127.0.0.1", port))
            out, err = host.communicate(timeout=60)
        finally:
            end(host)

    if host.returncode != 0:
        sys.exit(f"the host exited with {host.returncode}: {err.decode()}")
    start = (f"talvex-host: listening on 127.0.0.1:{port} "
             f"(settings: {shown_path(work / 'udp.ini', runner)})")
    if start not in err.decode().splitlines():
        sys.exit(f"no line {start!r} among what the host said:\n{err.decode()}")
    lines = out.decode("utf-8").splitlines()
    for line in lines:
        check_round_trip(line)
    got = [mask_undefined(line, args.address_slots) for line in lines]
    if args.write_fixture:
        (FIXTURES / "events.jsonl").write_text("\n".join(got) + "\n", encoding="utf-8")
        expected = got
    if got != expected:
        for number, (want, have) in enumerate(zip(expected, got), 1):
            if want != have:
                print(f"line {number} differs:\n  expected {want}\n  got      {have}")
        print(f"{len(got)} lines, {len(expected)} expected")
        sys.exit(1)
    print(f"{len(got)} events match the fixture and read back as their records; "
          "the host said where it listens")


if __name__ == "__main__":
    main()
