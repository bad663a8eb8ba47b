#!/usr/bin/env python3
"""What a user reads when something is slightly wrong, from the real programs.

In a fresh directory with copies of talvex-host, mirvo and the plug-in:
- udp.ini mistakes: an unreadable file, a misspelt AllowedSenders and typos,
  each as the plug-in's own lines at Start, the host's exit, and --check;
- a socket the host inherited is never named as the listener's;
- mirvo --help and --version print and send nothing;
- on a display, Ctrl-C while the setup dialog is open closes it and ends
  the host.
"""
import argparse
import os
import pathlib
import shutil
import socket
import subprocess
import signal
import sys
import tempfile
import time

from e2e import unpicked_port

SECONDS = 30


def fail(what, result):
    sys.exit(f"{what}\n--- status {result.returncode}\n--- stdout\n{result.stdout}"
             f"--- stderr\n{result.stderr}")


class Work:
    def __init__(self, bin_dir, directory):
        self.dir = directory
        for name in ("talvex-host", "mirvo", "libtalvex.so", "libtalvex-setup.so"):
            shutil.copy2(bin_dir / name, directory / name)
        self.port = unpicked_port()
        self.ini = directory / "udp.ini"

    def run(self, *arguments, **options):
        return subprocess.run([str(self.dir / arguments[0]), *arguments[1:]], cwd=self.dir,
                              capture_output=True, text=True, timeout=SECONDS, **options)

    def host_fails_with(self, name, lines):
        """talvex-host exits 1, its stderr holding `lines` in this order."""
        try:
            result = self.run("talvex-host", "--count", "1")
        except subprocess.TimeoutExpired as timeout:
            sys.exit(f"{name}: the host listened instead of exiting with status 1; it said\n"
                     f"{timeout.stderr.decode() if timeout.stderr else ''}")
        said = result.stderr.splitlines()
        found = [line for line in said if line in lines]
        if result.returncode != 1 or found != lines:
            fail(f"{name}: expected status 1 after {lines}", result)
        print(f"{name}: ok")

    def check_says(self, name, status, lines):
        result = self.run("talvex-host", "--check")
        missing = [line for line in lines if line not in result.stdout.splitlines()]
        if result.returncode != status or missing:
            fail(f"{name}: --check should exit {status} and say {missing}", result)
        print(f"{name} (--check): ok")


def unreadable_file(work):
    work.ini.write_text(f"[Setup]\nPort={work.port}\nAllowedSenders=127.0.0.1\n" +
                        ";" * (1024 * 1024))
    reason = (f"{work.ini} cannot be read (File too large): nobody is heard until it can; make "
              "it a regular file this user may read, or remove it for the defaults")
    work.host_fails_with("a udp.ini too large to read", [
        f"Talvex: {reason}",
        f"talvex-host: cannot listen on 127.0.0.1:9876: the plug-in said why above "
        f"({work.ini} cannot be read)"])
    work.check_says("a udp.ini too large to read", 1, [reason])


def misspelt_list(work):
    work.ini.write_text(f"[Setup]\nPort={work.port}\nBoundIP=0.0.0.0\nAllowedSender=10.0.0.0/8\n")
    finding = ("line 4: unknown key \"AllowedSender\" in [Setup]; nobody is heard until it is "
               "fixed (the list's key is AllowedSenders, under [Setup])")
    work.host_fails_with("AllowedSender for AllowedSenders", [
        f"Talvex: {work.ini} {finding}",
        f"talvex-host: cannot listen on 0.0.0.0:{work.port}: the plug-in said why above "
        f"(settings: {work.ini})"])
    work.check_says("AllowedSender for AllowedSenders", 1, [
        finding, f"line 3: BoundIP=0.0.0.0: the plug-in listens on every IPv4 address of this "
                 f"machine", "not set: AllowedSenders: nobody is heard, for what is said above"])


def typos_warned(work):
    """Typos are told, one line each, and the plug-in listens as the rest says."""
    work.ini.write_text(f"Prot=1\n[Setup]\nPort={work.port}\nBondIP=1.2.3.4\n")
    host = subprocess.Popen([str(work.dir / "talvex-host"), "--count", "1"], cwd=work.dir,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said = []
        while not said or not said[-1].startswith("talvex-host: listening"):
            line = host.stderr.readline()
            if not line:
                break
            said.append(line.rstrip("\n"))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(b"A,B,3", ("127.0.0.1", work.port))
        out, rest = host.communicate(timeout=SECONDS)
    finally:
        if host.poll() is None:
            host.kill()
    expected = [
        f"Talvex: {work.ini} line 1: \"Prot\" is outside any section, ignored (keys belong "
        "under [Setup])",
        f"Talvex: {work.ini} line 4: unknown key \"BondIP\" in [Setup], ignored (did you mean "
        "BoundIP?)",
        f"talvex-host: listening on 127.0.0.1:{work.port} (settings: {work.ini})"]
    if said[1:] != expected or out != "A B param=3 ext=[]\n":
        sys.exit(f"typos: said {said + rest.splitlines()}, printed {out!r}; expected {expected}")
    print("typos in udp.ini: ok")
    work.check_says("typos in udp.ini", 1, [
        f"line 3: Port={work.port}: the plug-in listens on port {work.port}; mirvo, beside it, "
        "sends there"])


def inherited_socket(work):
    """A UDP socket the host got from its parent is not the listener's."""
    work.ini.write_text("[Setup]\nPort=0\n")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as inherited:
        inherited.bind(("127.0.0.1", 0))
        host = subprocess.Popen([str(work.dir / "talvex-host"), "--count", "1"], cwd=work.dir,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                pass_fds=[inherited.fileno()])
        try:
            line = ""
            while not line.startswith("talvex-host: listening"):
                line = host.stderr.readline()
                if not line:
                    sys.exit("the host ended without listening")
            port = int(line.split(":")[2].split(" ")[0])
            if port == inherited.getsockname()[1]:
                sys.exit(f"the host named its inherited socket: {line}")
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                sender.sendto(b"ON,THE,1", ("127.0.0.1", port))
            out, _ = host.communicate(timeout=SECONDS)
        finally:
            if host.poll() is None:
                host.kill()
    if out != "ON THE param=1 ext=[]\n":
        sys.exit(f"no event on the port the host named ({port}): {out!r}")
    print("an inherited socket beside the listener: ok")


def mirvo_options(work):
    work.ini.write_text(f"[Setup]\nPort={work.port}\n")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.bind(("127.0.0.1", work.port))
        receiver.settimeout(0.5)
        for option, start in (("--help", "usage: mirvo TEXT"), ("--version", "mirvo ")):
            result = work.run("mirvo", option)
            if result.returncode != 0 or not result.stdout.startswith(start) or result.stderr:
                fail(f"mirvo {option}", result)
        try:
            sys.exit(f"mirvo sent {receiver.recv(512)!r} for an option")
        except socket.timeout:
            pass
    print("mirvo --help, --version: ok")


def toolkit_reports_suppressed(directory):
    """The environment for a host that shows the dialog: in the sanitized
    builds, what the sanitizers report of the libraries under the toolkit
    (fontconfig's caches, Xlib's own locking) is not the host's."""
    leaks = directory / "lsan.supp"
    leaks.write_text("leak:libfontconfig.so\n")
    races = directory / "tsan.supp"
    races.write_text("".join(f"mutex:{library}\n" for library in (
        "libX11.so", "libXext.so", "libXrender.so", "libXfixes.so", "libXinerama.so",
        "libXcursor.so")))
    environment = dict(os.environ)
    environment["LSAN_OPTIONS"] = f"suppressions={leaks}"
    environment["TSAN_OPTIONS"] = f"suppressions={races}"
    return environment


def ctrl_c_closes_dialog(work):
    """SIGINT while the modal dialog holds the host's thread closes the
    dialog, and the host ends with status 0."""
    work.ini.write_text(f"[Setup]\nPort={work.port}\n")
    host = subprocess.Popen([str(work.dir / "talvex-host"), "--setup"], cwd=work.dir,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=toolkit_reports_suppressed(work.dir))
    try:
        said = []
        while not said or "setup dialog open" not in said[-1]:
            line = host.stderr.readline()
            if not line:
                sys.exit(f"the dialog did not open: {said}")
            said.append(line.rstrip("\n"))
        time.sleep(0.5)  # the window up, the host's thread inside Setup
        host.send_signal(signal.SIGINT)
        _, rest = host.communicate(timeout=SECONDS)
    finally:
        if host.poll() is None:
            host.kill()
    said += rest.splitlines()
    if host.returncode != 0 or "talvex-host: stopping: closing the setup dialog" not in said:
        sys.exit(f"Ctrl-C with the dialog open: status {host.returncode}, said {said}")
    print("Ctrl-C while the dialog is open: ok")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True, type=pathlib.Path, help="the built programs")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="talvex-told-") as directory:
        work = Work(arguments.bin, pathlib.Path(directory))
        unreadable_file(work)
        misspelt_list(work)
        typos_warned(work)
        inherited_socket(work)
        mirvo_options(work)
        if os.environ.get("DISPLAY"):
            ctrl_c_closes_dialog(work)


if __name__ == "__main__":
    main()
