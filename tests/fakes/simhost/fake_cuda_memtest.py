#!/usr/bin/python3
"""Fake cuda_memtest for the simulated GPU host.

    fake_cuda_memtest.py HOST_JSON [cuda_memtest arguments...]

Replays the captured runs of cuda_memtest 1.2.3
(tests/fixtures/gpu-tools/cuda_memtest): the banner and header lines, then
"TestN [description]" / "TestN finished in X seconds" for every test, with the
"[date][host][device]:" prefix (the host description's "hostname"), the host's
GPU name and memory put in, and the captured test times scaled down to a short
real sleep per test. "Allocated N MB" is the smaller of --max_num_blocks and
what the GPU has free, as the tester allocates.

The arguments are checked as cuda_memtest's option parser would; an option
it does not know ends with getopt's complaint and status 1.

What a failing run prints and how it exits follows the tester's own source
(ComputationalRadiationPhysics/cuda_memtest at
025bc92c4f92ea77c513c010867ca41353c03032: tests.cpp error_checking,
cuda_memtest.h PRINTF/FPRINTF/CUERR, cuda_memtest.cpp main), as written down
in tests/fixtures/gpu-tools/NOTES.md; no capture shows an error report:
- bad memory: on standard error, "ERROR: NVRM version: ...", "ERROR: The unit
  serial number is ...", "ERROR: (KERNEL) E errors found in block B", "ERROR:
  the last K error addresses are:\t..." and one "ERROR: Ith error, ..." line
  per recorded error (at most 10). With --exit_on_error the run ends there
  with status 255; without it the tests go on and the run exits 0.
- a failing CUDA call: "ERROR: CUDA error: TEXT, line N, file PATH" on both
  streams, exit status the CUDA error number (modulo 256).
- threads that stop progressing: "ERROR: Some GPU threads are not
  progressing (healthy_threads=0, num_gpus=1)" on standard error, status 255
  (the tester waits 500 s first; the fake does not).
Every normal end prints "main thread: Program exits" and exits 0.

A GPU of the host description may carry "memtest":
    "test_s": real seconds slept per test (default 0.02)
    "free_mib": MiB the GPU has free (default its memory less 600 MiB)
    "runs": {"<n>" or "any": fault}   the n-th run on that device (from 1)
A fault holds one of:
    "bad_memory": {"test": N, "errors": E, "block": B, "kernel": K}
                            test N finds E bad words (default 1) in block B
                            (default 0); K the checking kernel's name (default
                            "move_inv_readwrite"; the source names others too:
                            "move_inv_read", "test0 on global address", ...)
    "cuda_error": {"test": N, "code": C, "text": T, "line": L}
                            a CUDA call fails in test N (none: before the
                            first test) with error number C (default 1,
                            cudaErrorInvalidValue, text "invalid argument")
    "not_progressing": N    the watchdog gives up during test N
    "silent": true          prints nothing and exits 0
    "signal": "SEGV"        the tester dies by that signal after Test2
    "hang_in_test": N       test N never finishes (a child in the same
                            process group never ends either)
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


def record(host_dir, device, run, pid=None):
    pid = pid or os.getpid()
    try:
        with open(os.path.join(host_dir, "runs.log"), "a") as f:
            f.write(json.dumps({"role": "cuda_memtest", "pid": pid, "start": start_time(pid), "pgid": os.getpgid(0),
                                "device": device, "run": run,
                                "launcher": os.environ.get("CUDA_MEMTEST_LAUNCHER")}) + "\n")
    except OSError:
        pass


CUDA_FILE = "/opt/cuda_memtest/src/cuda_memtest.cu"


def main(argv):
    host_path, args = argv[1], argv[2:]
    host_dir = os.path.dirname(os.path.abspath(host_path))
    opts = parse_args(args)
    with open(host_path) as f:
        host = json.load(f)
    # --device is a CUDA ordinal: CUDA_VISIBLE_DEVICES maps it to the
    # physical GPU (the runtime's documented behaviour; UUID entries are not
    # simulated).
    ordinal = int(opts["--device"])
    visible = os.environ.get("CUDA_VISIBLE_DEVICES")
    device = ordinal
    if visible is not None:
        entries = [e.strip() for e in visible.split(",") if e.strip()]
        device = int(entries[ordinal]) if 0 <= ordinal < len(entries) and entries[ordinal].isdigit() else -1
    hostname = host.get("hostname", "simhost")
    current = [0]

    def line(body):
        stamp = time.strftime("%m/%d/%Y %H:%M:%S")
        return f"[{stamp}][{hostname}][{current[0]}]:{body}\n"

    def out(body):
        sys.stdout.write(line(body))
        sys.stdout.flush()

    def err(body):
        sys.stderr.write(line(body))
        sys.stderr.flush()

    def cuda_error(text, line_no, code):
        # CUERR prints on both streams, then exits with the error number.
        msg = f"ERROR: CUDA error: {text}, line {line_no}, file {CUDA_FILE}"
        out(msg)
        err(msg)
        return code & 0xff

    gpus = host["gpus"]
    if device < 0 or device >= len(gpus):
        out("Running cuda memtest, version 1.2.3")
        return cuda_error("invalid device ordinal", 148, 101)
    gpu = gpus[device]
    cfg = gpu.get("memtest") or {}
    run = next_run(host_dir, device)
    record(host_dir, device, run)
    runs = cfg.get("runs") or {}
    fault = runs.get(str(run)) or runs.get("any") or {}
    test_s = float(cfg.get("test_s", 0.02))

    if fault.get("silent"):
        return 0

    header, desc, secs = load_replay()
    mem_mib = int(gpu["memory_total_mib"])
    mem_bytes = mem_mib * 1024 * 1024
    free_mib = int(cfg.get("free_mib", max(0, mem_mib - 600)))
    blocks = opts["--max_num_blocks"]
    allocated = min(int(blocks), free_mib) if blocks is not None else free_mib
    nvrm = f"NVIDIA UNIX x86_64 Kernel Module  {host['driver_version']}  Mon Jun  2 10:00:00 UTC 2025"
    serial = gpu.get("serial", "unknown")
    for body in header:
        if body.startswith("NVRM version:"):
            body = f"NVRM version: {nvrm}"
        elif body.startswith("Device name="):
            body = f"Device name={gpu['name']}, global memory size={mem_bytes}, serial={serial}"
        elif body.startswith("Attached to device"):
            body = f"Attached to device {ordinal} successfully."
        elif body.startswith("WARNING: driver reported"):
            free = free_mib * 1024 * 1024
            body = f"WARNING: driver reported at least {free} bytes are free but largest possible allocation is {free - 1048576} bytes."
        elif body.startswith("Allocated"):
            body = f"Allocated {allocated} MB"
        out(body)
        if body.startswith("num_gpus="):
            current[0] = ordinal

    cuda = fault.get("cuda_error")
    if cuda is not None and cuda.get("test") is None:
        return cuda_error(cuda.get("text", "invalid argument"), int(cuda.get("line", 279)), int(cuda.get("code", 1)))
    bad = fault.get("bad_memory")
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
        if cuda is not None and str(cuda.get("test")) == t:
            return cuda_error(cuda.get("text", "invalid argument"), int(cuda.get("line", 299)), int(cuda.get("code", 1)))
        if str(fault.get("not_progressing", "")) == t:
            err(f"ERROR: Some GPU threads are not progressing (healthy_threads=0, num_gpus=1)")
            return 255
        if bad is not None and str(bad.get("test")) == t:
            errors = int(bad.get("errors", 1))
            kernel = bad.get("kernel", "move_inv_readwrite")
            err(f"ERROR: NVRM version: {nvrm}")
            err(f"ERROR: The unit serial number is {serial}")
            err(f"ERROR: ({kernel}) {errors} errors found in block {int(bad.get('block', 0))}")
            recorded = min(errors, 10)
            addresses = " ".join(f"0x{0x7f3a00000000 + 8 * i:x}" for i in range(recorded))
            err(f"ERROR: the last {recorded} error addresses are:\t{addresses}")
            for i in range(recorded):
                err(f"ERROR: {i}th error, expected value=0x00000000, current value=0x00000400, diff=0x00000400 "
                    f"(second_read=0x00000400, expect=0x00000000, diff with expected value=0x00000400)")
            if opts.get("--exit_on_error"):
                return 255
        out(f"Test{t} finished in {secs.get(t, 1.0):.1f} seconds")
        if fault.get("signal") and t == "2":
            os.kill(os.getpid(), getattr(signal, "SIG" + fault["signal"]))
    out("main thread: Program exits")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
