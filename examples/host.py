#!/usr/bin/env python3
"""host.py - a Talvex host in Python, through ctypes: loads the plug-in,
prints a few events, ends. The same as host.c, in another language.

    python3 host.py [EVENTS [PLUGIN]]

EVENTS is 3 by default; PLUGIN is the plug-in's path, by default the one
pkg-config names (pkg-config --variable=plugin talvex). Raise events from
another shell: mirvo "DOOR,FRONT,1,'open'". An event of type RESTART makes the
host call Start from inside its handling, as a host may: the plug-in reads
udp.ini again, and its new listener delivers once this handling has returned.
"""
import ctypes
import subprocess
import sys
import threading

EK_STRING = 0


class TExtParams(ctypes.Structure):
    """Up to four extended values: 36 bytes."""
    _fields_ = [("Count", ctypes.c_int32),
                ("Kind", ctypes.c_int32 * 4),
                ("Value", ctypes.c_uint32 * 4)]


class TEventMessage(ctypes.Structure):
    """The 228-byte record of include/talvex.h."""
    _fields_ = [("EventType", ctypes.c_char * 64),
                ("EventID", ctypes.c_char * 124),
                ("Signature", ctypes.c_char * 4),
                ("Ext", TExtParams)]


assert ctypes.sizeof(TEventMessage) == 228

DELIVER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(TEventMessage), ctypes.c_int32)


class TalvexHost(ctypes.Structure):
    _fields_ = [("Deliver", DELIVER), ("context", ctypes.c_void_p)]


def ext_string(ext, slot):
    """The text of string slot `slot`, by the header's rule (TalvexExtString):
    with 64-bit addresses Value is the string's offset from the start of Ext,
    with 32-bit ones its address. Valid only during the handling."""
    value = ext.Value[slot]
    address = ctypes.addressof(ext) + value if ctypes.sizeof(ctypes.c_void_p) > 4 else value
    return ctypes.string_at(address)


def describe(record, param):
    """One line per event, as host.c prints it."""
    words = [record.EventType, record.EventID]  # each up to its NUL, at most its field
    line = b" ".join(words).decode("utf-8", "replace") + f" param={param}"
    ext = record.Ext
    for slot in range(ext.Count):
        if ext.Kind[slot] == EK_STRING:
            line += " '" + ext_string(ext, slot).decode("utf-8", "replace") + "'"
        else:
            line += f" {ctypes.c_int32(ext.Value[slot]).value}"
    return line


def default_plugin():
    try:
        return subprocess.run(["pkg-config", "--variable=plugin", "talvex"], check=True,
                              capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        sys.exit("no plug-in given, and pkg-config does not know talvex: name its path")


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    path = sys.argv[2] if len(sys.argv) > 2 else default_plugin()
    if events < 1:
        sys.exit(f"usage: {sys.argv[0]} [events [plug-in path]]")
    plugin = ctypes.CDLL(path)
    plugin.Open.restype = ctypes.c_char_p
    plugin.Open.argtypes = [ctypes.c_int32, ctypes.POINTER(TalvexHost), ctypes.c_int32]

    left = [events]
    done = threading.Event()

    # Called on the plug-in's listener thread, one event at a time. The
    # record and its strings are valid only until this returns: copy what
    # you keep.
    def deliver(_context, record_pointer, param):
        if left[0] == 0:
            return
        record = record_pointer.contents
        print(describe(record, param), flush=True)
        left[0] -= 1
        if left[0] == 0:
            done.set()
        elif record.EventType == b"RESTART":
            plugin.Start()

    # Kept referenced for as long as the plug-in may call it.
    host = TalvexHost(DELIVER(deliver), None)
    description = plugin.Open(0, ctypes.byref(host), 0).decode()
    print(f"{description} loaded from {path}; waiting for {events} event"
          f"{'' if events == 1 else 's'}", file=sys.stderr, flush=True)
    plugin.Start()
    done.wait()
    plugin.Stop()
    plugin.Close()


if __name__ == "__main__":
    main()
