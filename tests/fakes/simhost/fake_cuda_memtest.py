#!/usr/bin/python3
"""Fake cuda_memtest for the simulated GPU host.

    fake_cuda_memtest.py HOST_JSON [cuda_memtest arguments...]

Replays the captured runs of cuda_memtest 1.2.3
(tests/fixtures/gpu-tools/cuda_memtest): the banner and header lines, then
"TestN [description]" / "TestN finished in X seconds" for every test, with the
"[date][host][device]:" prefix, the host's GPU name and memory put in, and
the captured test times scaled down to a short real sleep per test.

The arguments are checked as cuda_memtest's option parser would; an option
it does not know ends with getopt's complaint and status 1.

A GPU of the host description may carry "memtest":
    "test_s": real seconds slept per test (default 0.02)
    "runs": {"<n>" or "any": fault}   the n-th run on that device (from 1)
A fault holds any of:
    "fail_test": N          test N reports errors; --exit_on_error stops there
    "errors": E             errors of the failing test (default 1)
    "total_errors": T       a "Total errors: T" line at the end
    "cuda_error_299": true  the CUDA "unknown error, line 299" failure, status 255
    "signal": "SEGV"        the tester dies by that signal after Test2
    "json": {...} or true   prints a JSON report instead (true: a passing one)
    "raw": text             prints the text as it is instead of a run
    "hang_in_test": N       test N never finishes (a child in the same
                            process group never ends either)
    "exit": status          the exit status (default: 1 with errors, else 0)
No real capture shows an error report: the failure lines ("ERROR: E errors
found in block B", then "Test N FAILED (E errors)") follow the tester's source
and the audit's parser, not a capture.
Every run is recorded in <host>/runs.log with the role "cuda_memtest" (and
the CUDA_MEMTEST_LAUNCHER a built tester that handed over to it set).
"""

import fcntl
import json
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "fixtures", "gpu-tools", "cuda_memtest"))
PASS_CAPTURE = os.path.join(FIXTURES, "pass-FRAGMENT__rtx-pro-6000-blackwell-open-kmod-570.124.06-1.2.3.txt")
STRESS_CAPTURE = os.path.join(FIXTURES, "stress-1.2.3-rtx3070ti-driver515.txt")
PREFIX = re.compile(r"^\[[^\]]*\]\[[^\]]*\]\[\d+\]:(.*)$")
VALUE_OPTIONS = ("--device", "--max_num_blocks", "--verbose", "--num_passes", "--num_iterations")
FLAG_OPTIONS = ("--exit_on_error", "--stress", "--disable_all")
# Descriptions of the tests no capture shows, as the tester's source names them.
DESCRIPTIONS = {"4": "Moving inversions, random pattern", "5": "Block move, 64 moves",
                "6": "Moving inversions, 32 bit pat", "7": "Random number sequence",
                "8": "Modulo 20, random pattern"}
DEFAULT_SECONDS = {"4": 9.6, "5": 3.1, "6": 48.3, "7": 2.2, "8": 11.8}
TESTS = ["0", "1", "2", "3", "4", "5", "6", "7", "8", "10"]


def bodies(path):
    with open(path) as f:
        return [m.group(1) for m in (PREFIX.match(line.rstrip("\n")) for line in f) if m]


def load_replay():
    """(header lines, {test: description}, {test: seconds}) from the captures."""
    lines = bodies(PASS_CAPTURE)
    header = []
    desc = dict(DESCRIPTIONS)
    secs = dict(DEFAULT_SECONDS)
    for body in lines + bodies(STRESS_CAPTURE):
        m = re.match(r"^Test(\d+) \[(.*)\]$", body)
        if m:
            desc[m.group(1)] = m.group(2)
            continue
        m = re.match(r"^Test(\d+) finished in ([0-9.]+) seconds$", body)
        if m:
            secs[m.group(1)] = float(m.group(2))
    for body in lines:
        if body.startswith("Test"):
            break
        header.append(body)
    return header, desc, secs


def usage_error(text):
    sys.stderr.write(f"cuda_memtest: {text}\n")
    sys.exit(1)


def parse_args(args):
    opts = {"--device": "0", "--max_num_blocks": None}
    i = 0
    while i < len(args):
        a = args[i]
        if a in VALUE_OPTIONS:
            if i + 1 >= len(args):
                usage_error(f"option '{a}' requires an argument")
            opts[a] = args[i + 1]
            i += 2
            continue
        if a in FLAG_OPTIONS:
            opts[a] = True
            i += 1
            continue
        usage_error(f"unrecognized option '{a}'")
    return opts


def next_run(host_dir, device):
    path = os.path.join(host_dir, f"memtest-runs-{device}")
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        n = int(f.read().strip() or "0") + 1
        f.seek(0)
        f.truncate()
        f.write(str(n))
    return n


def record(host_dir, device, run, pid=None):
    try:
        with open(os.path.join(host_dir, "runs.log"), "a") as f:
            f.write(json.dumps({"role": "cuda_memtest", "pid": pid or os.getpid(), "pgid": os.getpgid(0),
                                "device": device, "run": run,
                                "launcher": os.environ.get("CUDA_MEMTEST_LAUNCHER")}) + "\n")
    except OSError:
        pass


def main(argv):
    host_path, args = argv[1], argv[2:]
    host_dir = os.path.dirname(os.path.abspath(host_path))
    opts = parse_args(args)
    with open(host_path) as f:
        host = json.load(f)
    device = int(opts["--device"])
    hostname = "simhost"
    current = [0]

    def out(body):
        stamp = time.strftime("%m/%d/%Y %H:%M:%S")
        sys.stdout.write(f"[{stamp}][{hostname}][{current[0]}]:{body}\n")
        sys.stdout.flush()

    gpus = host["gpus"]
    if device < 0 or device >= len(gpus):
        out("Running cuda memtest, version 1.2.3")
        out("ERROR: CUDA error: invalid device ordinal, line 148, file /opt/cuda_memtest/cuda_memtest.cu")
        return 255
    gpu = gpus[device]
    cfg = gpu.get("memtest") or {}
    run = next_run(host_dir, device)
    record(host_dir, device, run)
    runs = cfg.get("runs") or {}
    fault = runs.get(str(run)) or runs.get("any") or {}
    test_s = float(cfg.get("test_s", 0.02))

    if "raw" in fault:
        sys.stdout.write(fault["raw"])
        sys.stdout.flush()
        return int(fault.get("exit", 0))
    if "json" in fault:
        doc = fault["json"]
        if doc is True:
            doc = {"test_results": [{"test_name": f"Test{t}", "status": "PASS", "errors": 0, "duration": 0.5}
                                    for t in TESTS],
                   "summary": {"total_errors": 0, "total_duration": 5.0, "overall_status": "PASS"},
                   "memory": {"tested_mb": int(opts["--max_num_blocks"] or 0),
                              "total_mb": int(gpu["memory_total_mib"])},
                   "version": "1.2.3-json"}
        sys.stdout.write(json.dumps(doc, indent=2) + "\n")
        return int(fault.get("exit", 0))

    header, desc, secs = load_replay()
    mem_bytes = int(gpu["memory_total_mib"]) * 1024 * 1024
    blocks = opts["--max_num_blocks"]
    for body in header:
        if body.startswith("NVRM version:"):
            body = f"NVRM version: NVIDIA UNIX x86_64 Kernel Module  {host['driver_version']}  Mon Jun  2 10:00:00 UTC 2025"
        elif body.startswith("Device name="):
            body = f"Device name={gpu['name']}, global memory size={mem_bytes}, serial={gpu.get('serial', 'unknown')}"
        elif body.startswith("Attached to device"):
            body = f"Attached to device {device} successfully."
        elif body.startswith("WARNING: driver reported"):
            free = mem_bytes - 512 * 1024 * 1024
            body = f"WARNING: driver reported at least {free} bytes are free but largest possible allocation is {free - 1048576} bytes."
        elif body.startswith("Allocated"):
            body = f"Allocated {blocks or mem_bytes // 1048576 - 600} MB"
        out(body)
        if body.startswith("num_gpus="):
            current[0] = device

    if fault.get("cuda_error_299"):
        out("ERROR: CUDA error: unknown error, line 299, file /opt/cuda_memtest/cuda_memtest.cu")
        return int(fault.get("exit", 255))

    fail_test = str(fault["fail_test"]) if "fail_test" in fault else None
    errors = int(fault.get("errors", 1))
    found = 0
    for t in TESTS:
        out(f"Test{t} [{desc[t]}]")
        if t == "10":
            out("Test10 with pattern=0x10a8a7b723cac6bc")
        if str(fault.get("hang_in_test", "")) == t:
            pid = os.fork()
            if pid == 0:
                while True:
                    time.sleep(3600)
            record(host_dir, device, run, pid)
            while True:
                time.sleep(3600)
        time.sleep(test_s)
        if t == fail_test:
            out(f"ERROR: {errors} errors found in block 3")
            found += errors
            out(f"Test{t} finished in {secs.get(t, 1.0):.1f} seconds")
            if opts.get("--exit_on_error"):
                break
            continue
        out(f"Test{t} finished in {secs.get(t, 1.0):.1f} seconds")
        if fault.get("signal") and t == "2":
            os.kill(os.getpid(), getattr(signal, "SIG" + fault["signal"]))
    if fail_test is not None:
        sys.stdout.write(f"Test {fail_test} FAILED ({errors} errors)\n")
    if "total_errors" in fault:
        sys.stdout.write(f"Total errors: {fault['total_errors']}\n")
        found = max(found, int(fault["total_errors"]))
    sys.stdout.flush()
    return int(fault.get("exit", 1 if found > 0 else 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
