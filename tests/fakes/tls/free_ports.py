#!/usr/bin/env python3
"""Prints COUNT loopback TCP ports that are free now, separated by ';'.

Usage: free_ports.py COUNT [TAKEN...]

A port picked here is fixed into a build folder's end-to-end tests and
listened on (by fake servers, by a container engine publishing a container)
long after it was picked. So it comes from outside the kernel's range of
ephemeral ports (net.ipv4.ip_local_port_range, 32768-60999 by default): a
client socket or a listener on port 0 takes its port from that range, and one
that happens to hold a fixed port makes the test's listener fail with
"address already in use". The TAKEN ports (picked before in the same build)
are never repeated.
"""
import random
import socket
import sys

RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"
LOWEST = 20000  # well above the ports services are given
MIN_SPAN = 2000


def local_range(path: str = RANGE_FILE) -> tuple[int, int]:
    """The kernel's ephemeral port range, or Linux's default when unreadable."""
    try:
        with open(path, encoding="ascii") as f:
            lo, hi = (int(v) for v in f.read().split())
        if 0 < lo <= hi <= 65535:
            return lo, hi
    except (OSError, ValueError):
        pass
    return 32768, 60999


def candidates(ephemeral: tuple[int, int]) -> range:
    """Ports to pick from: below the ephemeral range, else above it."""
    lo, hi = ephemeral
    if lo - LOWEST >= MIN_SPAN:
        return range(LOWEST, lo)
    if 65535 - hi >= MIN_SPAN:
        return range(hi + 1, 65536)
    raise SystemExit(f"no room for fixed ports outside the ephemeral range {lo}-{hi}")


def pick(count: int, taken: set[int], pool: range) -> list[int]:
    found: list[int] = []
    for _ in range(10000):
        if len(found) == count:
            break
        port = random.choice(pool)
        if port in taken or port in found:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        found.append(port)
    return found


def main() -> int:
    count = int(sys.argv[1])
    taken = {int(p) for p in sys.argv[2:]}
    found = pick(count, taken, candidates(local_range()))
    if len(found) != count:
        print(f"only {len(found)} of {count} free ports found", file=sys.stderr)
        return 1
    print(";".join(str(p) for p in found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
