#!/usr/bin/env python3
"""One sender, many hosts, in network namespaces this test makes itself.

Three namespaces (a, b, c) each reach a bridge in a fourth through eth0, with
10.25.0.N/24 and fd25::N/64; no traffic leaves them. The real sender, host
program and plug-in run inside, each from its own directory with its own
udp.ini:

- a group: the sender in a sends to 239.1.2.3 (and to ff12::25); the hosts in
  b and c joined it on eth0 each print every event once and in order; a host
  in a that did not join hears nothing; the group is left once the hosts stop;
- IPv6 unicast to fd25::2, by address and by a name that has only that
  address (in a's own hosts file, which ip netns exec puts in place of
  /etc/hosts); "::" in b hearing an IPv4 sender (a) and an IPv6 one (c);
- AllowedSenders with an IPv6 prefix hearing a and refusing c.

Exits 77 (ctest's skip) with a line saying why where the system refuses to
make namespaces.
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
PORT = 9876  # each namespace has its own ports
NAMES = ("a", "b", "c")


class Net:
    """The namespaces and the bridge; deleted again on leaving."""

    def __init__(self):
        self.prefix = f"t25-{os.getpid()}-"
        self.made = []

    def ns(self, name):
        return self.prefix + name

    def ip(self, *arguments):
        subprocess.run(["ip", *arguments], check=True, capture_output=True)

    def __enter__(self):
        for name in NAMES + ("sw",):
            self.ip("netns", "add", self.ns(name))
            self.made.append(self.ns(name))
        sw = self.ns("sw")
        # Snooping off: the bridge floods group datagrams to every port, so a
        # host that did not join is sent them too and must drop them itself.
        self.ip("-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        self.ip("-n", sw, "link", "set", "br0", "up")
        for number, name in enumerate(NAMES, start=1):
            ns = self.ns(name)
            self.ip("-n", sw, "link", "add", f"v{name}", "type", "veth", "peer", "name", "eth0",
                    "netns", ns)
            self.ip("-n", sw, "link", "set", f"v{name}", "master", "br0", "up")
            self.ip("-n", ns, "link", "set", "lo", "up")
            self.ip("-n", ns, "addr", "add", f"10.25.0.{number}/24", "dev", "eth0")
            self.ip("-n", ns, "addr", "add", f"fd25::{number}/64", "dev", "eth0", "nodad")
            self.ip("-n", ns, "link", "set", "eth0", "up")

        # A name with only an IPv6 address, for the sender in a.
        self.etc = pathlib.Path("/etc/netns") / self.ns("a")
        self.etc.mkdir(parents=True)
        (self.etc / "hosts").write_text("127.0.0.1 localhost\nfd25::2 only6.test\n")
        return self

    def __exit__(self, *_):
        if hasattr(self, "etc"):
            shutil.rmtree(self.etc, ignore_errors=True)
            try:
                self.etc.parent.rmdir()  # only when nobody else keeps files there
            except OSError:
                pass
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def can_make_namespaces():
    """None, or why not."""
    if not shutil.which("ip"):
        return "no ip command"
    probe = f"t25-probe-{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"ip netns add: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


class Programs:
    """Per-run directories, each with the deliverables and its own udp.ini."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.count = 0

    def directory(self, settings):
        self.count += 1
        place = self.work / str(self.count)
        place.mkdir()
        for name in (self.args.host, self.args.sender, self.args.library):
            shutil.copy2(pathlib.Path(self.args.bin) / name, place / name)
        lines = "".join(f"{key}={value}\n" for key, value in settings.items())
        (place / "udp.ini").write_text(f"[Setup]\nPort={PORT}\n{lines}")
        return place

    def host(self, net, name, settings, count=None):
        place = self.directory(settings)
        command = ["ip", "netns", "exec", net.ns(name), str(place / self.args.host)]
        if count is not None:
            command += ["--count", str(count)]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=place, text=True)
        line = ""
        while line is not None and not line.startswith(("talvex-host: listening on ",
                                                          "talvex-host: cannot")):
            read = process.stderr.readline()
            line = read.rstrip("\n") if read else None
        if not line or not line.startswith("talvex-host: listening on "):
            process.kill()
            sys.exit(f"host in {name} with {settings}: {line!r}")
        return process, line

    def send(self, net, name, settings, texts):
        place = self.directory(settings)
        for text in texts:
            sent = subprocess.run(
                ["ip", "netns", "exec", net.ns(name), str(place / self.args.sender), text],
                capture_output=True, text=True, timeout=60)
            if sent.returncode != 0 or sent.stderr:
                sys.exit(f"sender in {name} with {settings}: {sent.returncode} {sent.stderr!r}")


def expect(condition, what):
    if not condition:
        sys.exit(what)


def said_line(line, listening):
    """The host's line names where it listens, before its settings note."""
    shown = re.match(r"talvex-host: listening on (.*) \((no )?settings", line)
    expect(shown and shown.group(1) == listening, f"the host said {line!r}, not {listening!r}")


def events(process, timeout=30):
    out, err = process.communicate(timeout=timeout)
    return out.splitlines(), err


def stop(process):
    """Ends a host that runs without --count as a user would, with SIGTERM."""
    process.send_signal(signal.SIGTERM)
    return events(process)


def memberships(net, name):
    shown = subprocess.run(["ip", "-n", net.ns(name), "maddr", "show", "dev", "eth0"],
                           capture_output=True, text=True, check=True)
    return shown.stdout


def group(net, programs, address, shown):
    count = 20
    texts = [f"G,{n},{n}" for n in range(1, count + 1)]
    wanted = [f"G {n} param={n} ext=[]" for n in range(1, count + 1)]
    joined = {"BoundIP": address, "MulticastInterface": "eth0"}
    b, line_b = programs.host(net, "b", joined, count)
    c, line_c = programs.host(net, "c", joined, count)
    deaf, _ = programs.host(net, "a", {"BoundIP": "0.0.0.0" if "." in address else "::"})
    said_line(line_b, f"group {shown} on eth0, port {PORT}")
    said_line(line_c, f"group {shown} on eth0, port {PORT}")
    expect(shown in memberships(net, "b"), f"b has not joined {shown}: {memberships(net, 'b')}")
    programs.send(net, "a", {"RemoteHost": address, "MulticastInterface": "eth0"}, texts)
    for name, host in (("b", b), ("c", c)):
        heard, err = events(host)
        expect(heard == wanted, f"host in {name} heard {heard} ({err!r})")
    heard, _ = stop(deaf)
    expect(heard == [], f"the host in a that did not join heard {heard}")
    expect(shown not in memberships(net, "b"), f"b still in {shown} after its host stopped")
    print(f"group {shown}: b and c each heard {count} events once and in order; a did not")


def unicast(net, programs):
    host, line = programs.host(net, "b", {"BoundIP": "fd25::2"}, 2)
    said_line(line, f"[fd25::2]:{PORT}")
    programs.send(net, "a", {"RemoteHost": "fd25::2"}, ["V6,ONE,6"])
    programs.send(net, "a", {"RemoteHost": "only6.test"}, ["V6,NAME,6"])
    heard, err = events(host)
    expect(heard == ["V6 ONE param=6 ext=[]", "V6 NAME param=6 ext=[]"],
           f"[fd25::2] heard {heard} ({err!r})")

    host, line = programs.host(net, "b", {"BoundIP": "::"}, 2)
    said_line(line, f"[::]:{PORT} (IPv4 too)")
    programs.send(net, "a", {"RemoteHost": "10.25.0.2"}, ["FROM,IPV4,4"])
    programs.send(net, "c", {"RemoteHost": "fd25::2"}, ["FROM,IPV6,6"])
    heard, err = events(host)
    expect(sorted(heard) == ["FROM IPV4 param=4 ext=[]", "FROM IPV6 param=6 ext=[]"],
           f"[::] heard {heard} ({err!r})")
    print("IPv6 unicast to [fd25::2] heard, by address and by a name with only that address; "
          "[::] heard an IPv4 and an IPv6 sender")


def allowed(net, programs):
    host, _ = programs.host(net, "b", {"BoundIP": "::", "AllowedSenders": "fd25::/127"}, 1)
    programs.send(net, "c", {"RemoteHost": "fd25::2"}, ["NOT,HEARD,3"])
    programs.send(net, "c", {"RemoteHost": "10.25.0.2"}, ["NOT,HEARD,4"])
    programs.send(net, "a", {"RemoteHost": "fd25::2"}, ["HEARD,A,1"])
    heard, err = events(host)
    expect(heard == ["HEARD A param=1 ext=[]"], f"AllowedSenders=fd25::/127 let in {heard}")
    expect("refused from senders not allowed" in err, f"no refusal told: {err!r}")
    print("AllowedSenders=fd25::/127 heard a, refused c on IPv6 and IPv4")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--sender", required=True)
    parser.add_argument("--library", required=True)
    args = parser.parse_args()
    why = can_make_namespaces()
    if why:
        print(f"SKIPPED: this system makes no network namespaces ({why})")
        return SKIP
    with tempfile.TemporaryDirectory() as temporary, Net() as net:
        programs = Programs(args, pathlib.Path(temporary))
        group(net, programs, "239.1.2.3", "239.1.2.3")
        group(net, programs, "ff12::25", "ff12::25")
        unicast(net, programs)
        allowed(net, programs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
