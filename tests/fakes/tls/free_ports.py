#!/usr/bin/env python3
"""Prints COUNT loopback TCP ports that are free now, separated by ';'.

Usage: free_ports.py COUNT [TAKEN...]

The ports come from 20000-48000, below the ephemeral range, so that a port
picked once for a build folder is unlikely to be taken later by a client
socket; the TAKEN ports (picked before in the same build) are never repeated.
"""
import random
import socket
import sys


def main() -> int:
    count = int(sys.argv[1])
    taken = {int(p) for p in sys.argv[2:]}
    found: list[int] = []
    for _ in range(10000):
        if len(found) == count:
            break
        port = random.randint(20000, 48000)
        if port in taken or port in found:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        found.append(port)
    if len(found) != count:
        print(f"only {len(found)} of {count} free ports found", file=sys.stderr)
        return 1
    print(";".join(str(p) for p in found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
