"""CPU cost of describing a timed window, beside the same window timed bare, in one run.

On a simulated host of G GPUs (wall-clock simulation, so a second of GPU work
takes a second), the perf worker's all-GPU FP16 window runs S seconds twice:
once bare (one event pair per GPU, no telemetry) and once as the worker runs
it (ten chunk events per GPU and the window sampler). The process CPU time of
each, per minute of window, and the difference as a share of one core.

    PYTHONPATH=tests/fakes/gpusim python3 bench/kestrun/window_cost.py [S] [G]
"""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "src", "benchmark", "scripts", "kestrun"), os.path.join(ROOT, "tests", "fakes",
                                                                                             "gpusim")]
os.environ["GPUSIM_CLOCK"] = "real"

import gpusim  # noqa: E402


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    gpus = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    gpusim.configure({"gpus": [{"kernel_launch_overhead_us": 5.0} for _ in range(gpus)]})
    import benchmark
    import torch

    size = benchmark.MATRIX_SIZE
    lanes = []
    for i in range(gpus):
        a = torch.randn(size, size, device=f"cuda:{i}", dtype=torch.float16)
        b = torch.randn(size, size, device=f"cuda:{i}", dtype=torch.float16)
        lanes.append(benchmark.Lane(i, torch.cuda.Stream(device=i), lambda a=a, b=b: torch.matmul(a, b)))
    per_multiply = size * size * (2 * size - 1) / 750e12  # the simulator's default FP16 rate
    iterations = max(10, int(seconds / per_multiply))

    def run(described):
        details = {} if described else None
        cpu, wall = time.process_time(), time.perf_counter()
        value = benchmark.measure_window(torch, lanes, iterations, 2 * size**3, details,
                                         chunks=benchmark.WINDOW_CHUNKS if described else 1)
        return value, time.process_time() - cpu, time.perf_counter() - wall, details

    bare = run(False)
    described = run(True)
    for name, (value, cpu, wall, _) in (("bare window", bare), ("described window", described)):
        print(f"{name:17s} {value:10.2f} TFLOPS  {wall:6.1f} s  CPU {cpu:6.3f} s = {cpu / wall * 60:6.3f} s/min")
    extra = described[1] / described[2] - bare[1] / bare[2]
    print(f"added by chunk events and conditions: {extra * 60:.3f} CPU s per minute = {extra * 100:.2f} % of one core "
          f"({described[3]['conditions']['per_gpu']['0']['samples']} samples per GPU)")


if __name__ == "__main__":
    main()
