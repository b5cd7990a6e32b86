#!/usr/bin/python3
"""Summary hook for the fake controller: the task summary of a quick benchmark
run, built from what the agent submitted, the way the controller's summary
looks to the agent's results view.

    fake_controller.py ... --summary-hook tests/fakes/simhost/kestrun_summary.py:build

Members built (all others are left out):
    gpu_model, gpu_count                    from the inventory ("run_inventory")
    inventory.location / cpu / memory / disk
    benchmark_results.kestrun.results       the "run_benchmark" result map as submitted
    manufacturer_gpu_spec                   datasheet figures of a few known GPUs

Run as a script it prints the summary for a record file of the fake controller:
    kestrun_summary.py RECORD.json
"""

import json
import re
import sys

# Published datasheet figures (dense, without sparsity), as texts like the controller sends them.
MANUFACTURER_SPECS = {
    "NVIDIA H100 80GB HBM3": {"bandwidth": "3350", "fp16": "989.4", "fp32": "67", "tflops_composite": ""},
    "NVIDIA H200": {"bandwidth": "4800", "fp16": "989.4", "fp32": "67", "tflops_composite": ""},
    "NVIDIA A100-SXM4-80GB": {"bandwidth": "2039", "fp16": "312", "fp32": "19.5", "tflops_composite": ""},
    "AMD Instinct MI300X": {"bandwidth": "5300", "fp16": "1307.4", "fp32": "163.4", "tflops_composite": ""},
}


def _last_completed(submissions, action):
    for s in reversed(submissions):
        if s.get("benchmark_id") == "kestrun" and s.get("action_name") == action and s.get("state") == "completed":
            if isinstance(s.get("result"), dict):
                return s["result"]
    return None


def _gigabytes(text):
    """"23 GB" -> 23 (whole gigabytes); anything else -> 0."""
    m = re.match(r"\s*(\d+(?:\.\d+)?)\s*GB\s*$", str(text or ""))
    return int(float(m.group(1))) if m else 0


def _int(text):
    try:
        return int(str(text).strip())
    except (TypeError, ValueError):
        return 0


def _first_disk(inventory):
    disks = inventory.get("disk_info") or []
    top = [d for d in disks if isinstance(d, dict) and d.get("type") == "disk"] or [d for d in disks if isinstance(d, dict)]
    if not top:
        return {}
    disk = top[0]
    model = (disk.get("model") or "").strip()
    if not model:
        block = ((inventory.get("host_info") or {}).get("block_info") or {}).get("disks") or []
        for b in block:
            if b.get("name") == disk.get("name") and b.get("model") not in (None, "", "unknown"):
                model = b["model"]
    return {"model": model, "size_gb": _gigabytes(disk.get("size"))}


def build(script, submissions):
    summary = {}
    task = script.get("task", {})
    summary["task_id"] = task.get("task_id")
    summary["job_id"] = task.get("job_id")
    summary["state"] = "completed"

    inventory = _last_completed(submissions, "run_inventory")
    results = _last_completed(submissions, "run_benchmark")

    gpu_model = ""
    if inventory:
        gpus = inventory.get("gpu_info") or []
        if gpus and isinstance(gpus[0], dict):
            gpu_model = gpus[0].get("gpu_name") or ""
        cpu = inventory.get("cpu_info") or {}
        summary["gpu_count"] = _int(inventory.get("gpu_count"))
        summary["inventory"] = {
            "location": inventory.get("location") or "",
            "cpu": {"processor": cpu.get("processor_brand") or "", "count": _int(cpu.get("cpu_count")),
                    "arch": cpu.get("arch") or "", "os": cpu.get("os") or ""},
            "memory": {"total_gb": _gigabytes((inventory.get("ram_info") or {}).get("total_memory"))},
            "disk": _first_disk(inventory),
        }
    if results:
        if not gpu_model:
            scores = results.get("qx_scores") or []
            if scores and isinstance(scores[0], dict):
                gpu_model = scores[0].get("gpu_model") or ""
        if "gpu_count" not in summary:
            summary["gpu_count"] = len(results.get("test_results") or [])
        summary["benchmark_results"] = {"kestrun": {"results": results}}
    summary["gpu_model"] = gpu_model
    if gpu_model in MANUFACTURER_SPECS:
        summary["manufacturer_gpu_spec"] = MANUFACTURER_SPECS[gpu_model]
    return summary


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        record = json.load(f)
    print(json.dumps(build({}, record.get("submissions", [])), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
