"""The simulated GPU stack's models that the known-answer tests rely on, against their documented behaviour."""

import math
import time

import pytest


def fp16_multiply_seconds(size=4096, rate_tflops=750.0):
    return size * size * (2 * size - 1) / (rate_tflops * 1e12)


class TestLaunchQueue:
    @pytest.mark.parametrize("depth, launches, blocked_for", [
        (4, 10, 6),     # the 5th launch waits for the 1st kernel, ..., the 10th for the 6th
        (16, 10, 0),    # room for all of them: the host never waits
        (0, 10, 0),     # unbounded
    ])
    def test_a_full_stream_blocks_the_host(self, sim, depth, launches, blocked_for):
        machine = sim({"launch_queue_depth": depth, "gpus": [{"kernel_launch_overhead_us": 0.0}]})
        import torch

        a = torch.randn(4096, 4096, device="cuda", dtype=torch.float16)
        torch.cuda.synchronize()
        started = machine.clock.now()
        for _ in range(launches):
            torch.matmul(a, a)
        assert machine.clock.now() - started == pytest.approx(blocked_for * fp16_multiply_seconds())

    def test_each_stream_has_its_own_queue(self, sim):
        machine = sim({"launch_queue_depth": 4, "gpus": [{"kernel_launch_overhead_us": 0.0}]})
        import torch

        a = torch.randn(4096, 4096, device="cuda", dtype=torch.float16)
        streams = [torch.cuda.Stream(), torch.cuda.Stream()]
        torch.cuda.synchronize()
        started = machine.clock.now()
        for stream in streams:
            with torch.cuda.stream(stream):
                for _ in range(4):
                    torch.matmul(a, a)
        assert machine.clock.now() == started


class TestPowerLag:
    def test_power_rises_and_falls_with_the_time_constant(self, sim):
        machine = sim({"gpus": [{"power": {"idle_w": 100.0, "load_w": 600.0, "limit_w": 700.0, "tau_s": 2.0},
                                 "kernel_launch_overhead_us": 0.0}]})
        import pynvml
        import torch

        pynvml.nvmlInit()
        handle = pynvml.nvmlDeviceGetHandleByIndex(0)
        a = torch.randn(16384, 16384, device="cuda", dtype=torch.float16)
        torch.cuda.synchronize()
        started = machine.clock.now()
        before = pynvml.nvmlDeviceGetPowerUsage(handle) / 1000  # creating `a` was already work
        for _ in range(int(10.0 / fp16_multiply_seconds(16384))):  # about 10 s of work
            torch.matmul(a, a)
        time.sleep(2.0)
        assert pynvml.nvmlDeviceGetPowerUsage(handle) / 1000 == pytest.approx(600 - (600 - before) * math.exp(-1), abs=0.01)
        torch.cuda.synchronize()
        busy = machine.clock.now() - started
        loaded = pynvml.nvmlDeviceGetPowerUsage(handle) / 1000
        assert loaded == pytest.approx(600 - (600 - before) * math.exp(-busy / 2), abs=0.01)
        time.sleep(4.0)
        assert pynvml.nvmlDeviceGetPowerUsage(handle) / 1000 == pytest.approx(100 + (loaded - 100) * math.exp(-2), abs=0.01)
