#!/usr/bin/python3
"""Fake nv-hostengine for the simulated GPU host.

    fake_nv_hostengine.py HOST_JSON -n

Stays in the foreground ("-n", as the agent starts it) and listens on a port
the system chose on 127.0.0.1, written to <host>/dcgm-engine.port, for as long
as it runs: fake_dcgmi.py reaches it there, so a dead engine is unreachable.
Without "-n" it refuses to start (the real one would turn into a daemon the
agent could not stop). Every start is recorded in <host>/runs.log with the
role "nv-hostengine".
"""

import json
import os
import socket
import sys


def start_time(pid):
    """When process `pid` started, in clock ticks after boot (field 22 of
    /proc/PID/stat); None when it cannot be read. With the pid it names the
    process: the kernel gives an ended process's pid to a later one."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return int(stat[stat.rindex(")") + 1:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def main(argv):
    host_path, args = argv[1], argv[2:]
    host_dir = os.path.dirname(os.path.abspath(host_path))
    if args != ["-n"]:
        sys.stderr.write(f"fake nv-hostengine: only the foreground form '-n' is simulated, not {args}\n")
        return 2
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    port_file = os.path.join(host_dir, "dcgm-engine.port")
    tmp = f"{port_file}.{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.replace(tmp, port_file)
    with open(os.path.join(host_dir, "runs.log"), "a") as f:
        f.write(json.dumps({"role": "nv-hostengine", "pid": os.getpid(),
                            "start": start_time(os.getpid()), "pgid": os.getpgid(0),
                            "cwd": os.getcwd()}) + "\n")
    sys.stdout.write("Started host engine version 4.2.3 using port number: 5555\n")
    sys.stdout.flush()
    while True:
        conn, _ = srv.accept()
        conn.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
