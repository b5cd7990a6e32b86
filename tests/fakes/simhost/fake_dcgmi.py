#!/usr/bin/python3
"""Fake dcgmi for the simulated GPU host.

    fake_dcgmi.py HOST_JSON [dcgmi arguments...]

Answers what the GPU audit asks:
    --version                 "dcgmi  version: V"
    discovery -l              the GPUs, when a host engine answers
    diag -r L -j [-i LIST] [-p PARAMS] [--fail-early] [--check-interval N]
                              a JSON report, when a host engine answers
A host engine answers when the port written by fake_nv_hostengine.py
(<host>/dcgm-engine.port) accepts a connection: only while it runs.
Without one, every command but --version fails as dcgmi does.

The reports replay the real captures (tests/fixtures/gpu-tools/dcgmi): the
DCGM 3.x documents of run levels 1 and 3 (level 4 answers with the level-3
document; no level-4 capture of 3.x exists), or for DCGM 4.x a report of the
4.x shape around the captured "diagnostic" test object, its per-GPU results
kept for the GPUs asked for.

The host description's "dcgm" member:
    "version": "4.2.3" (default) or a 3.x version: which report shape
    "phases": {"1"|"3"|"4"|"any": fault}
A fault holds any of:
    "fail_test": NAME        that test fails on the first GPU asked for, with a
                             warning and its error id; exit status 1
    "pcie_width": true       the pcie test fails with the min_pci_width warning;
                             exit status 1
    "non_json": true         prints a text table instead of JSON; exit status 0
    "silent_exit": N         prints nothing, exit status N
    "hang": true             never ends (nor does a child in its process group)
The failure texts and exit status follow DCGM's documentation, not a capture.
Every run is recorded in <host>/runs.log with the role "dcgmi".
"""

import copy
import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "fixtures", "gpu-tools", "dcgmi"))
CONNECT_ERROR = ("Error: unable to establish a connection to the specified host: localhost\n"
                 "Error: Unable to connect to host engine. Host engine connection invalid/disconnected.\n")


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


def record(host_dir, args):
    try:
        with open(os.path.join(host_dir, "runs.log"), "a") as f:
            f.write(json.dumps({"role": "dcgmi", "pid": os.getpid(), "start": start_time(os.getpid()),
                                "pgid": os.getpgid(0), "args": args}) + "\n")
    except OSError:
        pass


def engine_answers(host_dir):
    try:
        with open(os.path.join(host_dir, "dcgm-engine.port")) as f:
            port = int(f.read().strip())
    except (OSError, ValueError):
        return False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def v3_report(level):
    name = "diag-r1-j__tesla-t4-dcgm3.x.json" if level == "1" else "diag-r3-j__tesla-t4-dcgm3.x.json"
    with open(os.path.join(FIXTURES, name)) as f:
        return json.load(f), "DCGM GPU Diagnostic"


def v4_report(level, gpus):
    with open(os.path.join(FIXTURES, "diag-r4-j-FRAGMENT__dcgm4-diagnostic-test-8gpu.txt")) as f:
        fragment = f.read().strip()
    diagnostic = json.loads(fragment.rstrip(","))
    by_id = {r.get("entity_id"): r for r in diagnostic["results"]}
    results = []
    for g in gpus:
        r = copy.deepcopy(by_id.get(g % 8) or by_id[0])
        r["entity_id"] = g
        if isinstance(r.get("info"), list):
            r["info"] = [re.sub(r"^GPU \d+", f"GPU {g}", t) for t in r["info"]]
        results.append(r)
    diagnostic["results"] = results

    def simple(name):
        return {"name": name, "results": [{"entity_group": "GPU", "entity_group_id": 1, "entity_id": g,
                                           "status": "Pass"} for g in gpus],
                "test_summary": {"status": "Pass"}}
    categories = [{"category": "Deployment", "tests": [{"name": "software", "results": [{"status": "Pass"}],
                                                         "test_summary": {"status": "Pass"}}]}]
    if level in ("3", "4"):
        categories.append({"category": "Integration", "tests": [simple("pcie")]})
        categories.append({"category": "Hardware", "tests": [simple("memory"), diagnostic]})
        categories.append({"category": "Stress", "tests": [simple("targeted_stress"), simple("targeted_power"),
                                                             simple("memory_bandwidth")]})
    if level == "4":
        categories.append({"category": "Hardware", "tests": [simple("memtest"), simple("pulse_test")]})
    return {"DCGM Diagnostic": {"test_categories": categories}, "version": "4"}, "DCGM Diagnostic"


def find_test(report, key, name):
    for cat in report[key]["test_categories"]:
        for t in cat.get("tests", []):
            if t.get("name", "").lower() == name.lower():
                return t
    test = {"name": name, "results": []}
    report[key]["test_categories"].append({"category": "Hardware", "tests": [test]})
    return test


def fail_test(report, key, name, gpu, warning, error_id):
    t = find_test(report, key, name)
    result = {"status": "Fail", "warnings": [{"warning": warning, "error_id": error_id}]}
    if key == "DCGM Diagnostic":
        result.update({"entity_group": "GPU", "entity_group_id": 1, "entity_id": gpu})
        result["warnings"][0].update({"error_category": 4, "error_severity": 2})
    t.setdefault("results", []).insert(0, result)
    if "test_summary" in t:
        t["test_summary"]["status"] = "Fail"


def diag(host, host_dir, args):
    level, gpus, i = None, None, 0
    while i < len(args):
        a = args[i]
        if a in ("-r", "-i", "-p", "--check-interval"):
            if i + 1 >= len(args):
                sys.stderr.write(f"PARSE ERROR: Argument: {a}\n             Missing a value for this argument!\n")
                return 255
            if a == "-r":
                level = args[i + 1]
            elif a == "-i":
                gpus = [int(x) for x in args[i + 1].split(",") if x != ""]
            i += 2
            continue
        if a in ("-j", "--fail-early"):
            i += 1
            continue
        sys.stderr.write(f"PARSE ERROR: Couldn't find match for argument: {a}\n")
        return 255
    if level not in ("1", "2", "3", "4"):
        sys.stdout.write("Error: Invalid run level\n")
        return 255
    if not engine_answers(host_dir):
        sys.stdout.write(CONNECT_ERROR)
        return 255
    if gpus is None:
        gpus = [g["index"] for g in host["gpus"]]
    cfg = host.get("dcgm") or {}
    phases = cfg.get("phases") or {}
    fault = phases.get(level) or phases.get("any") or {}
    if fault.get("hang"):
        subprocess.Popen(["sleep", "3600"])
        while True:
            time.sleep(60)
    if "silent_exit" in fault:
        return int(fault["silent_exit"])
    if fault.get("non_json"):
        sys.stdout.write("Successfully ran diagnostic for group.\n+---------------------------+----------+\n"
                         "| Diagnostic                | Result   |\n+===========================+==========+\n"
                         "| Deployment                | Pass     |\n+---------------------------+----------+\n")
        return 0
    version = str(cfg.get("version", "4.2.3"))
    report, key = v3_report(level) if version.startswith("3") else v4_report(level, gpus)
    status = 0
    first = gpus[0] if gpus else 0
    if fault.get("fail_test"):
        name = fault["fail_test"]
        fail_test(report, key, name, first,
                  f"GPU {first}: {name} test found uncorrectable memory errors", 81)
        status = 1
    if fault.get("pcie_width"):
        fail_test(report, key, "pcie" if key == "DCGM Diagnostic" else "PCIe", first,
                  f"GPU {first}: PCIe link width x8 is below the min_pci_width x16", 52)
        status = 1
    indent = "\t" if key == "DCGM GPU Diagnostic" else 8
    sys.stdout.write(json.dumps(report, indent=indent) + "\n")
    return status


def main(argv):
    host_path, args = argv[1], argv[2:]
    host_dir = os.path.dirname(os.path.abspath(host_path))
    with open(host_path) as f:
        host = json.load(f)
    record(host_dir, args)
    version = str((host.get("dcgm") or {}).get("version", "4.2.3"))
    if args == ["--version"]:
        sys.stdout.write(f"\ndcgmi  version: {version}\n\n")
        return 0
    if args[:1] == ["discovery"] and args[1:] == ["-l"]:
        if not engine_answers(host_dir):
            sys.stdout.write(CONNECT_ERROR)
            return 255
        sys.stdout.write(f"{len(host['gpus'])} GPU found.\n")
        for g in host["gpus"]:
            sys.stdout.write(f"| {g['index']:<6} | Name: {g['name']}\n|        | PCI Bus ID: {g['pci_bus_id']}\n")
        return 0
    if args[:1] == ["diag"]:
        return diag(host, host_dir, args[1:])
    sys.stderr.write(f"PARSE ERROR: Couldn't find match for argument: {' '.join(args)}\n")
    return 255


if __name__ == "__main__":
    sys.exit(main(sys.argv))
