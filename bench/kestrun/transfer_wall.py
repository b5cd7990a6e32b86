"""Wall time of the quick benchmark's perf passes with serialised transfers and the collective sweep.

On a simulated host of G GPUs (wall-clock simulation: a second of GPU work
takes a second), the per-GPU workers start together, as the agent starts them,
then the all-GPU pass runs; once with the scripts of a reference revision (one
unserialised host<->device sample per GPU, one 512 MiB collective) and once with
the scripts of this tree (transfers serialised host-wide, warm-up and median of
three, collectives swept to 8 GiB). Both use the same simulated physics: pairs
of GPUs behind a 55 GB/s PCIe uplink, an all-reduce plateau of 480 GB/s reached
through a 250 us per-collective cost.

    python3 bench/kestrun/transfer_wall.py [REVISION] [GPUS] [STEP_CAP_S]

REVISION defaults to the last one before these measurements changed; a short
step cap (default 4 s) shortens the matmul progressions, so the share of the
run the transfers and collectives take is larger than in a default run. The
simulator keeps machine state per process, so the reference revision's
overlapping transfers do not slow each other down here as they would on a
shared uplink: its wall time is, if anything, too short, and the ratio an
upper bound.
"""

import json
import shutil
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GPUSIM = os.path.join(ROOT, "tests", "fakes", "gpusim")
FILES = ("benchmark.py", "accelerator_handle.py", "accelerator_monitoring.py", "thermal_benchmark.py")
PYTHON = "/usr/bin/python3"


def host(gpus):
    return {
        "clock": {"mode": "real"},
        "gpus": [{"h2d_gbs": 57.0, "d2h_gbs": 57.0, "kernel_launch_overhead_us": 5.0} for _ in range(gpus)],
        "host": {"uplinks": [{"gpus": [i, i + 1], "gbs": 55.0} for i in range(0, gpus - 1, 2)]},
        "links": {"default_gbs": 380.0},
        "collectives": {"allreduce_busbw_gbs": 480.0, "allreduce_latency_us": 250.0,
                        "broadcast_busbw_gbs": 300.0, "broadcast_latency_us": 250.0},
    }


# Where the scripts stood: the GPU module's folder now, a folder of the quick
# benchmark in older revisions.
PLACES = ("src/gpu/scripts", "src/benchmark/scripts/kestrun")


def scripts_at(revision, directory):
    for name in FILES:
        for place in PLACES:
            shown = subprocess.run(["git", "-C", ROOT, "show", f"{revision}:{place}/{name}"],
                                   capture_output=True, text=True)
            if shown.returncode == 0:
                break
        else:
            raise SystemExit(f"{name} is not in revision {revision}")
        with open(os.path.join(directory, name), "w", encoding="utf-8") as handle:
            handle.write(shown.stdout)
    return directory


def current_scripts(directory):
    """The working tree's four scripts side by side, as the agent extracts them."""
    for name in FILES:
                shutil.copyfile(os.path.join(ROOT, PLACES[0], name), os.path.join(directory, name))
    return directory


def run_pass(scripts, config_path, gpus, step_cap, workdir):
    env = {k: v for k, v in os.environ.items() if k not in ("CUDA_VISIBLE_DEVICES", "GPUSIM_CONFIG")}
    env.update({"PYTHONPATH": GPUSIM, "GPUSIM_CONFIG": config_path, "GPUSIM_CLOCK": "real",
                "KESTRUN_GP_MAX_STEP_S": str(step_cap),
                "KESTRUN_HOST_TRANSFER_LOCK": os.path.join(workdir, "host-transfer.lock")})
    entry = os.path.join(scripts, "benchmark.py")
    started = time.monotonic()
    workers = [subprocess.Popen([PYTHON, entry], env=dict(env, CUDA_VISIBLE_DEVICES=str(i)),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for i in range(gpus)]
    results = [json.loads(worker.communicate(timeout=3600)[0]) for worker in workers]
    per_gpu_s = time.monotonic() - started
    started = time.monotonic()
    aggregate = subprocess.run([PYTHON, entry], env=env, capture_output=True, text=True, timeout=3600)
    aggregate_s = time.monotonic() - started
    return per_gpu_s, aggregate_s, results, json.loads(aggregate.stdout)


def main():
    revision = sys.argv[1] if len(sys.argv) > 1 else "933db18"
    gpus = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    step_cap = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    with tempfile.TemporaryDirectory(prefix="transfer-wall-") as workdir:
        config_path = os.path.join(workdir, "gpusim.json")
        with open(config_path, "w", encoding="utf-8") as handle:
            json.dump(host(gpus), handle)
        before_dir = scripts_at(revision, tempfile.mkdtemp(dir=workdir))
        rows = {}
        after_dir = current_scripts(tempfile.mkdtemp(dir=workdir))
        for name, scripts in (("before", before_dir), ("after", after_dir)):
            rows[name] = run_pass(scripts, config_path, gpus, step_cap, workdir)
        for name, (per_gpu_s, aggregate_s, results, aggregate) in rows.items():
            h2d = sorted(r["host_to_device_bandwidth_gbs"] for r in results)
            print(f"{name:6s} per-GPU pass {per_gpu_s:7.1f} s  all-GPU pass {aggregate_s:7.1f} s  "
                  f"total {per_gpu_s + aggregate_s:7.1f} s  h2d {h2d[0]:.1f}..{h2d[-1]:.1f} GB/s  "
                  f"all-reduce {aggregate['allreduce_bandwidth_gbs']} GB/s")
        before, after = (sum(rows[n][:2]) for n in ("before", "after"))
        print(f"after / before: {after / before:.3f} ({100 * (after / before - 1):+.1f} % wall time)")


if __name__ == "__main__":
    main()
