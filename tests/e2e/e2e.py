#!/usr/bin/env python3
"""End to end: the real sender, through the real plug-in, into the real host.

Copies the three deliverables into a fresh directory with a udp.ini on a free
port, starts the host with --json --count N, sends each datagram of
tests/fixtures/datagrams.txt with the sender, and compares the host's output
with tests/fixtures/events.jsonl line by line. The same fixture serves the
Linux and the Windows builds, so agreeing with it shows they agree.
"""
import argparse
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_listening(port, host, deadline):
    """The host is up once its port shows in the kernel's table. Binding the
    port to probe it would race with the listener's own bind."""
    wanted = f"0100007F:{port:04X}"
    while time.monotonic() < deadline:
        if host.poll() is not None:
            return False
        with open("/proc/net/udp") as table:
            if any(line.split()[1] == wanted for line in table.readlines()[1:]):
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
    parser.add_argument("--runner", default="", help="e.g. the Wine wrapper")
    parser.add_argument("--stop-by-signal", action="store_true",
                        help="instead: one event, then SIGTERM must end the host with status 0")
    parser.add_argument("--write-fixture", action="store_true",
                        help="store this run's output as the expected events (review it!)")
    args = parser.parse_args()

    datagrams = (FIXTURES / "datagrams.txt").read_text().splitlines()
    fixture = FIXTURES / "events.jsonl"
    expected = fixture.read_text().splitlines() if fixture.exists() else []
    runner = [args.runner] if args.runner else []

    with tempfile.TemporaryDirectory(prefix="talvex-e2e-") as work:
        work = pathlib.Path(work)
        for name in (args.host, args.sender, args.library):
            shutil.copy2(pathlib.Path(args.bin) / name, work / name)
        port = free_port()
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

    got = out.decode("ascii").splitlines()
    if host.returncode != 0:
        sys.exit(f"the host exited with {host.returncode}: {err.decode()}")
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
