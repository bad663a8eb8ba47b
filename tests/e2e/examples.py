#!/usr/bin/env python3
"""The documented examples, run as a user pastes them.

Every shell block of README.md marked with a comment

    <!-- pasted whole; prints: TEXT; TEXT -->

and the EXAMPLES blocks of the man pages run whole in bash, in a fresh
directory holding copies of the built programs and plug-in (first on PATH,
and standing in for build/linux/bin/) with a udp.ini on a free port, which
replaces 9876 in the block. A block must end with status 0 and, once every
program it started has ended, have printed each TEXT the comment names. A man
page block that starts no host is run against a listener of this script's,
which must receive a datagram for each line of the block.

examples/host.py runs too, against the copied plug-in: it must print the
events sent to it, reading the string slots by the header's rule, and call
Start from inside the handling of a RESTART event.
"""
import argparse
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from e2e import unpicked_port

ROOT = pathlib.Path(__file__).resolve().parents[2]
MARK = re.compile(r"<!-- pasted whole; prints: (.*?) -->\n```sh\n(.*?)```", re.S)
# A block must be done well within this; the host it starts ends on --count.
BLOCK_SECONDS = 30


def man_text(source):
    """What the reader of a man page sees of roff's escapes in an example."""
    return source.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")


def man_examples(page):
    """The .EX blocks of the page's EXAMPLES section."""
    text = page.read_text()
    section = text[text.index(".SH EXAMPLES"):]
    section = section[:section.index(".SH ", 1)]
    return [man_text(block) for block in re.findall(r"\.EX\n(.*?)\.EE", section, re.S)]


class Sandbox:
    """The programs and the plug-in in a directory of their own."""

    def __init__(self, bin_dir, directory):
        self.dir = directory
        for name in ("talvex-host", "mirvo", "libtalvex.so"):
            shutil.copy2(bin_dir / name, directory / name)
        self.port = unpicked_port()
        (directory / "udp.ini").write_text(f"[Setup]\nPort={self.port}\n")

    def run(self, block):
        block = block.replace("build/linux/bin/", f"{self.dir}/").replace("9876", str(self.port))
        env = {"PATH": f"{self.dir}:/usr/bin:/bin", "HOME": str(self.dir), "LANG": "C.UTF-8"}
        return subprocess.run(["bash", "-e", "-c", block], cwd=self.dir, env=env,
                              capture_output=True, text=True, timeout=BLOCK_SECONDS)


def check(name, result, prints):
    problems = []
    if result.returncode != 0:
        problems.append(f"status {result.returncode}")
    problems += [f"no {text!r}" for text in prints if text not in result.stdout]
    if problems:
        sys.exit(f"{name}: {', '.join(problems)}\n--- stdout\n{result.stdout}"
                 f"--- stderr\n{result.stderr}")
    print(f"{name}: ok")


def run_readme(sandbox):
    blocks = MARK.findall((ROOT / "README.md").read_text())
    if not blocks:
        sys.exit("README.md marks no example")
    for number, (prints, block) in enumerate(blocks, 1):
        check(f"README example {number}", sandbox.run(block),
              [text.strip() for text in prints.split(";")])


def run_man_pages(sandbox):
    for page in sorted((ROOT / "packaging" / "man").glob("*.1.in")):
        for number, block in enumerate(man_examples(page), 1):
            name = f"{page.name} example {number}"
            if "talvex-host --explain" in block:
                check(name, sandbox.run(block), ["gives an event"])
            elif "talvex-host" in block:
                check(name, sandbox.run(block), ["TEST EVENT param=1"])
            else:
                run_sender_block(sandbox, name, block)


def run_sender_block(sandbox, name, block):
    """A block that only sends: each of its lines must arrive here."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", sandbox.port))
        listener.settimeout(5)
        result = sandbox.run(block)
        lines = [line for line in block.splitlines() if line.strip()]
        received = []
        try:
            for _ in lines:
                received.append(listener.recv(512).decode("utf-8", "replace"))
        except socket.timeout:
            pass
    check(name, result, [])
    if len(received) != len(lines):
        sys.exit(f"{name}: {len(received)} datagrams for {len(lines)} lines: {received}")


def run_python_host(sandbox):
    host = subprocess.Popen([sys.executable, str(ROOT / "examples" / "host.py"), "3",
                             str(sandbox.dir / "libtalvex.so")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        texts = [b"DOOR,FRONT,1,'open',42,'\xc3\x9c'", b"RESTART,NOW,7", b"DOOR,BACK,-2,'shut'"]
        deadline = time.monotonic() + BLOCK_SECONDS
        while host.poll() is None and not listening(sandbox.port) and time.monotonic() < deadline:
            time.sleep(0.05)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for text in texts[:2]:
                sender.sendto(text, ("127.0.0.1", sandbox.port))
            # The listener Start made inside the handling binds once that
            # handling returned: sent again until the host has its third.
            while host.poll() is None and time.monotonic() < deadline:
                sender.sendto(texts[2], ("127.0.0.1", sandbox.port))
                time.sleep(0.2)
        out, err = host.communicate(timeout=BLOCK_SECONDS)
    finally:
        if host.poll() is None:
            host.kill()
    expected = ("DOOR FRONT param=1 'open' 42 'Ü'\nRESTART NOW param=7\n"
                "DOOR BACK param=-2 'shut'\n")
    if host.returncode != 0 or out != expected:
        sys.exit(f"examples/host.py: status {host.returncode}\n--- stdout\n{out}"
                 f"--- expected\n{expected}--- stderr\n{err}")
    print("examples/host.py: ok")


def listening(port):
    """Whether the port shows bound in the kernel's table."""
    wanted = f"0100007F:{port:04X}"
    return any(wanted in line for line in pathlib.Path("/proc/net/udp").read_text().splitlines())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True, type=pathlib.Path, help="the built programs")
    parser.add_argument("--sanitized", action="store_true",
                        help="the plug-in is built with sanitizers, whose runtime python lacks")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="talvex-examples-") as directory:
        sandbox = Sandbox(arguments.bin, pathlib.Path(directory))
        run_readme(sandbox)
        run_man_pages(sandbox)
        if arguments.sanitized:
            print("examples/host.py: skipped: a sanitized plug-in cannot load into python")
        else:
            run_python_host(sandbox)


if __name__ == "__main__":
    main()
