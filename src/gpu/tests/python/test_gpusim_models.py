"""The simulated GPU stack's models that the known-answer tests rely on, against their documented behaviour."""

import json
import math
import os
import subprocess
import sys
import time

import pytest

from conftest import REPO

SIMHOST = REPO / "tests" / "fakes" / "simhost"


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


class TestPCIeLinkAtIdle:
    """nvidia-smi: the current link generation and width "may be reduced when the GPU is not in use"."""

    def test_nvml_reads_the_idle_link_until_the_process_works_on_the_gpu(self, sim, tmp_path, monkeypatch):
        monkeypatch.setenv("GPUSIM_STATE_DIR", str(tmp_path))
        sim({"gpus": [{"pcie": {"gen": 4, "width": 16, "idle_gen": 1, "idle_width": 8}}, {}]})
        import pynvml
        import torch

        pynvml.nvmlInit()
        try:
            handles = [pynvml.nvmlDeviceGetHandleByIndex(i) for i in range(2)]

            def link(h):
                return (pynvml.nvmlDeviceGetCurrPcieLinkGeneration(h), pynvml.nvmlDeviceGetCurrPcieLinkWidth(h),
                        pynvml.nvmlDeviceGetMaxPcieLinkGeneration(h), pynvml.nvmlDeviceGetMaxPcieLinkWidth(h))

            assert link(handles[0]) == (1, 8, 5, 16)
            assert link(handles[1]) == (5, 16, 5, 16)  # a GPU that holds its link at idle, as the H100 captures show
            torch.ones(1024, device="cuda")
            assert link(handles[0]) == (4, 16, 5, 16)
            assert os.listdir(tmp_path / "in-use") == [f"0-{os.getpid()}"]
        finally:
            pynvml.nvmlShutdown()

    def test_nvidia_smi_reads_the_trained_link_while_a_process_works_on_the_gpu(self, tmp_path):
        host = tmp_path / "host"
        description = {"vendor": "nvidia", "gpu_count": 2, "gpus": [{"pcie": {"gen": 4, "width": 8, "idle_gen": 1}}]}
        subprocess.run([sys.executable, str(SIMHOST / "make_host.py"), "-", str(host)], input=json.dumps(description),
                       text=True, check=True, capture_output=True)
        smi = [str(host / "bin" / "nvidia-smi"), "--query-gpu=index,pcie.link.gen.current,pcie.link.width.current,"
               "pcie.link.gen.max,pcie.link.width.max", "--format=csv,noheader,nounits"]

        def links():
            out = subprocess.run(smi, text=True, check=True, capture_output=True).stdout
            return [line.replace(" ", "") for line in out.strip().splitlines()]

        assert links() == ["0,1,8,5,16", "1,5,16,5,16"]
        worker = host / "work.py"
        worker.write_text("import sys, torch\ntorch.ones(1024, device='cuda')\nprint('busy', flush=True)\n"
                          "sys.stdin.read()\n")
        env = {k: v for k, v in os.environ.items() if k not in ("GPUSIM_CONFIG", "GPUSIM_STATE_DIR")}
        env["CUDA_VISIBLE_DEVICES"] = "0"
        python = host / "home" / ".local" / "norvane" / ".venv" / "bin" / "python"
        child = subprocess.Popen([str(python), str(worker)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, env=env)
        try:
            assert child.stdout.readline() == "busy\n"
            assert links() == ["0,4,8,5,16", "1,5,16,5,16"]
        finally:
            child.communicate("", timeout=60)
        assert child.returncode == 0
        assert links() == ["0,1,8,5,16", "1,5,16,5,16"]


class TestDeviceOrder:
    # PCI order: an H100 PCIe (114 SMs at 1755 MHz) before two H100 SXMs (132 at 1980), as NVML numbers them.
    MIXED = {"gpus": [{"name": "pcie", "multi_processor_count": 114, "clocks": {"max_sm_mhz": 1755}},
                      {"name": "sxm-a"}, {"name": "sxm-b"}]}

    @pytest.mark.parametrize("order, visible, names", [
        (None, None, ["sxm-a", "sxm-b", "pcie"]),  # fastest first by default; equals keep PCI order
        ("FASTEST_FIRST", "0", ["sxm-a"]),
        (None, "2,0", ["pcie", "sxm-a"]),  # the indices count CUDA's order, not nvidia-smi's
        ("PCI_BUS_ID", None, ["pcie", "sxm-a", "sxm-b"]),
        ("PCI_BUS_ID", "0", ["pcie"]),
        ("PCI_BUS_ID", "2,0", ["sxm-b", "pcie"]),
        (None, "GPU-5a1c0de0-0000-4000-8000-000000000000", ["pcie"]),  # a UUID names one GPU in any order
    ])
    def test_cuda_numbers_by_the_order_asked_for(self, sim, monkeypatch, order, visible, names):
        for variable, value in (("CUDA_DEVICE_ORDER", order), ("CUDA_VISIBLE_DEVICES", visible)):
            if value is not None:
                monkeypatch.setenv(variable, value)
        sim(self.MIXED)
        import pynvml
        import torch

        assert [torch.cuda.get_device_name(i) for i in range(torch.cuda.device_count())] == names
        pynvml.nvmlInit()
        nvml = [pynvml.nvmlDeviceGetName(pynvml.nvmlDeviceGetHandleByIndex(i)) for i in range(3)]
        assert nvml == ["pcie", "sxm-a", "sxm-b"]

    def test_equal_gpus_keep_their_pci_order(self, sim):
        sim({"gpus": [{"uuid": "GPU-a", "memory_bandwidth_gbs": 2500.0}, {"uuid": "GPU-b"}]})
        import torch

        assert [torch.cuda.get_device_properties(i).uuid for i in range(2)] == ["GPU-a", "GPU-b"]
