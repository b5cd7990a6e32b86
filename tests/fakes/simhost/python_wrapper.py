#!/usr/bin/python3 -IS
"""The simulated host's venv interpreter (installed as .venv/bin/python).

It runs the real interpreter of the venv with the host's GPU simulation
settings in the environment, unless the host description injects a fault
for this run of a measurement script. The run is recognised by its arguments
the way the agent starts the scripts:

    python -u .../accelerator_monitoring.py            -> "monitor"
    python .../benchmark.py --thermal-only [...]       -> "thermal"
    python .../benchmark.py  (CUDA_VISIBLE_DEVICES=i)  -> worker "i"
    python .../benchmark.py  (no visible-device list)  -> "aggregate"

A fault is an object with any of:
    "delay_s": seconds slept first; a fault with nothing else then runs the
               real script (a slow GPU)
    "stderr": text written to standard error
    "wait_for_term": true   -> block until SIGTERM (then carry on below)
    "hang": true            -> never end (a child in the same process group
                               hangs too, so only a group kill cleans up)
    "stdout": text written to standard output
    "exit": status (default 0)
Every run is recorded as one JSON line in <host>/runs.log.
"""

import json
import os
import signal
import sys
import time

HOST = "@HOST_DIR@"
REAL = "@REAL_PYTHON@"
SETTINGS = {
    "GPUSIM_CONFIG": os.path.join(HOST, "gpusim.json"),
    # Where simulated processes say which GPUs they work on (read by the fake nvidia-smi).
    "GPUSIM_STATE_DIR": os.path.join(HOST, "gpusim-state"),
    "PYTHONDONTWRITEBYTECODE": "1",
}


def role(args):
    scripts = [a for a in args if a.endswith(".py")]
    if not scripts:
        return None
    name = os.path.basename(scripts[0])
    if name == "accelerator_monitoring.py":
        return "monitor"
    if name != "benchmark.py":
        return None
    if "--thermal-only" in args:
        return "thermal"
    visible = os.environ.get("CUDA_VISIBLE_DEVICES", "").strip()
    return f"worker:{visible}" if visible else "aggregate"


def lookup(faults, which):
    if which is None:
        return None
    if which.startswith("worker:"):
        return (faults.get("workers") or {}).get(which.split(":", 1)[1])
    return faults.get(which)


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


def record(which, fault, pid=None):
    pid = pid or os.getpid()
    try:
        with open(os.path.join(HOST, "runs.log"), "a") as f:
            f.write(json.dumps({"role": which, "pid": pid, "start": start_time(pid), "pgid": os.getpgid(0),
                                "fault": bool(fault),
                                "ld_preload": os.environ.get("LD_PRELOAD", ""),
                                "visible": os.environ.get("CUDA_VISIBLE_DEVICES"),
                                "transfer_lock": os.environ.get("KESTRUN_HOST_TRANSFER_LOCK")}) + "\n")
    except OSError:
        pass


def inject(which, fault):
    if fault.get("stderr"):
        sys.stderr.write(fault["stderr"].rstrip("\n") + "\n")
        sys.stderr.flush()
    if fault.get("wait_for_term"):
        stop = []
        signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
        while not stop:
            time.sleep(0.05)
    if fault.get("hang"):
        pid = os.fork()
        if pid == 0:
            while True:
                time.sleep(3600)
        record(which, fault, pid)
        while True:
            time.sleep(3600)
    if "stdout" in fault:
        sys.stdout.write(fault["stdout"])
        sys.stdout.flush()
    return int(fault.get("exit", 0))


def main():
    args = sys.argv[1:]
    with open(os.path.join(HOST, "faults.json")) as f:
        faults = json.load(f)
    which = role(args)
    fault = lookup(faults, which)
    record(which, fault)
    if fault and fault.get("delay_s"):
        time.sleep(float(fault["delay_s"]))
        fault = {k: v for k, v in fault.items() if k != "delay_s"}
    if fault:
        return inject(which, fault)
    env = dict(os.environ)
    with open(os.path.join(HOST, "script_env.json")) as f:
        for key, value in json.load(f).items():
            env.setdefault(key, value)
    env.update(SETTINGS)
    monitor_config = os.path.join(HOST, "gpusim_monitor.json")
    if which == "monitor" and os.path.exists(monitor_config):
        env["GPUSIM_CONFIG"] = monitor_config
    os.execve(REAL, [REAL] + args, env)


if __name__ == "__main__":
    sys.exit(main())
