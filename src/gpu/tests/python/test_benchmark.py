"""The perf worker: known answers through the simulated GPU host, and its pure pieces."""

import json
import types

import pytest

import benchmark
from conftest import NVIDIA_SMI_FIXTURES

SIZE = benchmark.MATRIX_SIZE
MIB = 1024 * 1024

RATES = {"fp32": 61.0, "tf32": 378.5, "fp16": 756.25, "bf16": 740.0, "fp8": 1513.0, "mixed": 702.0}


def h100(**extra):
    base = {
        "name": "NVIDIA H100 80GB HBM3",
        "compute_capability": [9, 0],
        "matmul_tflops": dict(RATES),
        "memory_bandwidth_gbs": 3352.0,
        "l2_bandwidth_gbs": 9000.0,
        "l2_cache_bytes": 50 * MIB,
        "h2d_gbs": 24.5,
        "d2h_gbs": 26.25,
        "kernel_launch_overhead_us": 0.04,
    }
    base.update(extra)
    return base


def run_worker(run_script, config, visible=None, extra_env=None):
    env = dict(extra_env or {})
    if visible is not None:
        env["CUDA_VISIBLE_DEVICES"] = visible
    completed = run_script("benchmark.py", config, env=env)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout), completed.stderr


def composite(fp32, fp16, bf16, mixed):
    return round((2 * fp32 + fp16 + bf16 + mixed) / 4, 2)


class TestPerGpuKnownAnswers:
    def test_every_figure_equals_the_configured_one(self, run_script):
        config = {"gpus": [h100(uuid="GPU-00000000-first"), h100(uuid="GPU-11111111-second")]}
        result, stderr = run_worker(run_script, config, visible="1")

        assert result["gpu_id"] == "GPU-11111111-second"
        assert result["benchmark_version"] == "v2.0"
        # FP32 runs on TF32 tensor cores; the vector figure has TF32 off.
        assert result["fp32_tflops"] == RATES["tf32"]
        assert result["fp32_vector_tflops"] == RATES["fp32"]
        assert result["fp16_tflops"] == RATES["fp16"]
        assert result["bf16_tflops"] == RATES["bf16"]
        assert result["fp8_tflops"] == RATES["fp8"]
        assert result["mixed_precision_tflops"] == RATES["mixed"]
        assert result["tflops_composite"] == composite(RATES["tf32"], RATES["fp16"], RATES["bf16"], RATES["mixed"])
        assert result["memory_bandwidth_gbs"] == 3352.0
        assert result["scalable_memory_bandwidth_gbs"][-1] == 3352.0
        assert len(result["scalable_memory_sizes_mb"]) == len(result["scalable_memory_bandwidth_gbs"])
        assert result["host_to_device_bandwidth_gbs"] == 24.5
        assert result["device_to_host_bandwidth_gbs"] == 26.25
        assert result["kernel_launch_overhead_us"] == 0.04
        assert result["l2_bandwidth_gbs"] == 9000.0
        assert result["gpu_clocks"]["compute"]["max_mhz"] == 1980
        assert result["energy_consumption_wh"] > 0
        assert result["average_power_watts_hw"] > 0
        assert "Error" not in stderr

    @pytest.mark.parametrize("launch_us", [2.0, 5.0, 10.0])
    @pytest.mark.parametrize("l2_mib, l2_gbs", [(50, 9000.0), (4, 14000.0)])
    def test_l2_bandwidth_is_not_bound_by_launches(self, run_script, launch_us, l2_mib, l2_gbs):
        gpu = h100(kernel_launch_overhead_us=launch_us, l2_cache_bytes=l2_mib * MIB, l2_bandwidth_gbs=l2_gbs)
        result, _ = run_worker(run_script, {"gpus": [gpu]}, visible="0")
        assert result["l2_bandwidth_gbs"] == pytest.approx(l2_gbs, rel=0.10)

    @pytest.mark.parametrize("l2_bytes, free_bytes, expected", [
        (50 * MIB, 80 * 1024 * MIB, 25 * MIB),
        (0, 80 * 1024 * MIB, 2 * MIB),  # size unknown
        (50 * MIB, 100 * MIB, 10 * MIB),  # nearly full memory
        (None, 1, 4),
    ])
    def test_l2_buffer_size(self, l2_bytes, free_bytes, expected):
        assert benchmark.l2_buffer_bytes(l2_bytes, free_bytes) == expected

    def test_sweep_for_ten_gib_free_ends_at_4096_mib(self, run_script):
        gpu = h100(memory_total_mib=80 * 1024, memory_used_mib=70 * 1024)
        result, _ = run_worker(run_script, {"gpus": [gpu]}, visible="0")
        assert result["scalable_memory_sizes_mb"][-1] == 4096
        assert result["scalable_memory_sizes_mb"][:3] == [1, 2, 4]

    @pytest.mark.parametrize("capability, expected", [([8, 0], None), ([8, 9], RATES["fp8"]), ([9, 0], RATES["fp8"])])
    def test_fp8_needs_capability_8_9(self, run_script, capability, expected):
        result, _ = run_worker(run_script, {"gpus": [h100(compute_capability=capability)]}, visible="0")
        assert result["fp8_tflops"] == expected

    def test_failing_fp16_gives_minus_one_and_no_composite(self, run_script):
        gpu = h100(faults={"matmul_raises": ["fp16"]})
        result, stderr = run_worker(run_script, {"gpus": [gpu]}, visible="0")
        assert result["fp16_tflops"] == -1.0
        assert result["tflops_composite"] is None
        assert result["bf16_tflops"] == RATES["bf16"]
        assert "UserWarning: FLOPS benchmark with tensor_type=torch.float16, iterations=2, size=16384 failed:" in stderr

    def test_no_gpu_ends_with_error_in_main(self, run_script):
        completed = run_script("benchmark.py", {"gpus": [h100()], "faults": {"cuda_unavailable": True}},
                               env={"CUDA_VISIBLE_DEVICES": "0"})
        assert completed.returncode == 1
        assert completed.stdout == ""
        assert "Error in main: No CUDA-compatible GPU detected" in completed.stderr


class TestSelectedFigures:
    """A worker asked for some precision figures measures those alone, each as a whole run would."""

    def test_a_selection_measures_only_its_figures(self, run_script):
        completed = run_script("benchmark.py", {"gpus": [h100(), h100(uuid="GPU-11111111-second")]},
                               args=("--figures", "bf16_tflops,tf32_tflops"), env={"CUDA_VISIBLE_DEVICES": "1"})
        assert completed.returncode == 0, completed.stderr
        result = json.loads(completed.stdout)
        assert result["gpu_id"] == "GPU-11111111-second"
        assert result["measured_figures"] == ["bf16_tflops", "fp32_tflops"]
        assert (result["bf16_tflops"], result["fp32_tflops"], result["tf32_tflops"]) == (
            RATES["bf16"], RATES["tf32"], RATES["tf32"])
        assert result["fp32_math_mode"] == "tf32"
        assert set(result["measurement_conditions"]) == {"bf16_tflops", "fp32_tflops"}
        assert result["bf16_tflops_cv_pct"] == 0.0
        for absent in ("fp16_tflops", "fp8_tflops", "mixed_precision_tflops", "fp16_tflops_cv_pct",
                       "tflops_composite", "memory_bandwidth_gbs", "host_to_device_bandwidth_gbs"):
            assert absent not in result

    def test_host_copies_are_measured_both_ways_without_the_rest(self, run_script):
        completed = run_script("benchmark.py", {"gpus": [h100(pcie={"gen": 4, "width": 8, "idle_gen": 1})]},
                               args=("--figures", "device_to_host_bandwidth_gbs"), env={"CUDA_VISIBLE_DEVICES": "0"})
        assert completed.returncode == 0, completed.stderr
        result = json.loads(completed.stdout)
        assert result["measured_figures"] == ["device_to_host_bandwidth_gbs"]
        assert (result["host_to_device_bandwidth_gbs"], result["device_to_host_bandwidth_gbs"]) == (24.5, 26.25)
        assert (result["host_to_device_bandwidth_cv_pct"], result["device_to_host_bandwidth_cv_pct"]) == (0.0, 0.0)
        assert result["pcie_link_under_load"] == {"gen": 4, "width": 8, "max_gen": 5, "max_width": 16}
        for absent in ("bf16_tflops", "measurement_conditions", "memory_bandwidth_gbs"):
            assert absent not in result

    @pytest.mark.parametrize("args, visible, complaint", [
        (("--figures", "bf16"), "0", "cannot measure bf16 alone"),
        (("--figures", "bf16_tflops,"), "0", "empty figure name"),
        (("--figures", "memory_bandwidth_gbs"), "0", "cannot measure memory_bandwidth_gbs alone"),
        (("--figures", "bf16_tflops", "--thermal-only"), "0", "exclude each other"),
    ])
    def test_a_selection_it_cannot_measure_is_refused(self, run_script, args, visible, complaint):
        completed = run_script("benchmark.py", {"gpus": [h100()]}, args=args, env={"CUDA_VISIBLE_DEVICES": visible})
        assert completed.returncode == 2
        assert completed.stdout == ""
        assert complaint in completed.stderr

    def test_a_selection_needs_one_visible_gpu(self, run_script):
        completed = run_script("benchmark.py", {"gpus": [h100(), h100()]}, args=("--figures", "bf16_tflops"))
        assert completed.returncode == 1
        assert "measuring selected figures needs CUDA_VISIBLE_DEVICES" in completed.stderr


class TestPCIeLinkUnderLoad:
    """The link is read while a host copy runs: a GPU that lowers it when idle reads its trained link."""

    @pytest.mark.parametrize("pcie, expected", [
        ({}, {"gen": 5, "width": 16, "max_gen": 5, "max_width": 16}),
        ({"idle_gen": 1}, {"gen": 5, "width": 16, "max_gen": 5, "max_width": 16}),
        ({"gen": 4, "width": 8, "idle_gen": 1}, {"gen": 4, "width": 8, "max_gen": 5, "max_width": 16}),
        ({"max_gen": 4, "idle_gen": 1, "idle_width": 8}, {"gen": 4, "width": 16, "max_gen": 4, "max_width": 16}),
    ])
    def test_the_worker_reports_the_link_it_copied_over(self, run_script, pcie, expected):
        result, _ = run_worker(run_script, {"gpus": [h100(pcie=pcie)]}, visible="0")
        assert result["pcie_link_under_load"] == expected

    def test_no_reading_when_nvml_fails(self, run_script):
        gpu = h100(faults={"nvml_fail": ["nvmlDeviceGetCurrPcieLinkGeneration"]})
        result, stderr = run_worker(run_script, {"gpus": [gpu]}, visible="0")
        assert result["pcie_link_under_load"] is None
        assert "Failed to read the PCIe link of device 0" in stderr
        assert result["host_to_device_bandwidth_gbs"] == 24.5


class TestAggregateKnownAnswers:
    def test_two_gpus_sum_and_links(self, run_script, fake_nvidia_smi):
        fake_nvidia_smi(NVIDIA_SMI_FIXTURES / "topo-m__8xH100-NV18-12NIC-580.126.20-tabs.txt")
        gpus = [h100(kernel_launch_overhead_us=0), h100(kernel_launch_overhead_us=0), h100(kernel_launch_overhead_us=0)]
        config = {
            "gpus": gpus,
            "peer_access": [[False, True, False], [True, False, False], [False, False, False]],
            "links": {"0-1": 380.0},
            "collectives": {"allreduce_busbw_gbs": 371.5, "broadcast_busbw_gbs": 222.25},
        }
        result, stderr = run_worker(run_script, config)

        # Per GPU the work is size^2 (2 size - 1) operations; the aggregate counts 2 size^3.
        scale = 2 * SIZE / (2 * SIZE - 1)
        assert result["gpu_id"] == "aggregate"
        assert result["fp32_tflops"] == round(3 * RATES["tf32"] * scale, 2)
        assert result["fp16_tflops"] == round(3 * RATES["fp16"] * scale, 2)
        assert result["bf16_tflops"] == round(3 * RATES["bf16"] * scale, 2)
        assert result["fp8_tflops"] == round(3 * RATES["fp8"] * scale, 2)
        assert result["fp32_vector_tflops"] == round(3 * RATES["fp32"], 2)
        assert result["memory_bandwidth_gbs"] == round(3 * 3352.0, 2)
        assert result["host_to_device_bandwidth_gbs"] == round(3 * 24.5, 2)
        assert result["device_to_host_bandwidth_gbs"] == round(3 * 26.25, 2)
        assert result["allreduce_bandwidth_gbs"] == 371.5
        assert result["broadcast_bandwidth_gbs"] == 222.25

        matrix = result["gpu_bandwidth_matrix"]
        assert list(matrix) == ["gpu0_to_gpu1", "gpu0_to_gpu2", "gpu1_to_gpu2"]
        assert matrix["gpu0_to_gpu1"] == {
            "connection_type": "nvlink_v4_18x",
            "simplex_gbs": 380.0,
            "duplex_gbs": 760.0,  # both directions at once
        }
        assert matrix["gpu0_to_gpu2"]["simplex_gbs"] == "no_p2p"
        assert matrix["gpu0_to_gpu2"]["duplex_gbs"] == "no_p2p"
        load_power = 3 * 650.0
        assert result["fp32_tflops_per_peak_watt"] == pytest.approx(result["fp32_tflops"] / load_power, rel=0.05)
        assert "Error in main" not in stderr

    @pytest.mark.parametrize("gpu, link_gbs, label, simplex, duplex", [
        # HGX B200 joins every pair through NVSwitch with 18 links, printed NV18 as on the HGX H100 board.
        ({"name": "NVIDIA B200", "compute_capability": [10, 0]}, 760.0, "nvlink_v5_18x", 760.0, 1520.0),
        # Beyond the 450 GB/s one way that 18 NVLink 4 links carry: a timing fault.
        ({"name": "NVIDIA H100 80GB HBM3", "compute_capability": [9, 0]}, 650.0, "nvlink_v4_18x",
         "unrealistic", "unrealistic"),
    ])
    def test_eight_gpu_nvswitch_host_links(self, run_script, fake_nvidia_smi, gpu, link_gbs, label, simplex,
                                           duplex):
        fake_nvidia_smi(NVIDIA_SMI_FIXTURES / "topo-m__8xH100-NV18-8NIC-570.133.20-spaces.txt")
        gpus = [h100(kernel_launch_overhead_us=0, **gpu) for _ in range(8)]
        result, _ = run_worker(run_script, {"gpus": gpus, "links": {"default_gbs": link_gbs}})
        matrix = result["gpu_bandwidth_matrix"]
        assert len(matrix) == 28
        for key, pair in matrix.items():
            assert pair == {"connection_type": label, "simplex_gbs": simplex, "duplex_gbs": duplex}, key

    def test_a_pair_known_only_from_nvml_link_state_keeps_its_figures(self, run_script, fake_nvidia_smi):
        fake_nvidia_smi(text="")  # a matrix without GPU columns: the link state decides
        gpu = h100(kernel_launch_overhead_us=0, name="NVIDIA B200", compute_capability=[10, 0],
                   nvlink_enabled=[True] * 18)
        result, _ = run_worker(run_script, {"gpus": [gpu, dict(gpu)], "links": {"0-1": 760.0}})
        assert result["gpu_bandwidth_matrix"]["gpu0_to_gpu1"] == {
            "connection_type": "nvlink_v5", "simplex_gbs": 760.0, "duplex_gbs": 1520.0}

    def test_collectives_report_the_plateau_of_their_size_sweep(self, run_script):
        # A fixed 250 us per collective, as NCCL's tuning model charges a latency plus size / bandwidth:
        # at 512 MiB the 8-GPU all-reduce reaches 89 % of its 480 GB/s plateau, at 8 GiB 99 %.
        collectives = {"allreduce_busbw_gbs": 480.0, "allreduce_latency_us": 250.0,
                       "broadcast_busbw_gbs": 300.0, "broadcast_latency_us": 250.0}
        gpus = [h100(kernel_launch_overhead_us=0) for _ in range(8)]
        result, _ = run_worker(run_script, {"gpus": gpus, "collectives": collectives})
        assert result["allreduce_bandwidth_gbs"] == pytest.approx(480.0, rel=0.05)
        assert result["broadcast_bandwidth_gbs"] == pytest.approx(300.0, rel=0.05)
        assert result["allreduce_size_bytes"] == result["broadcast_size_bytes"] == 8 * 1024 * MIB

    def test_one_direction_of_peer_access_is_not_duplex(self, run_script):
        config = {"gpus": [h100(), h100()], "peer_access": [[False, True], [False, False]],
                  "links": {"0-1": 100.0}}
        result, _ = run_worker(run_script, config)
        pair = result["gpu_bandwidth_matrix"]["gpu0_to_gpu1"]
        assert pair["simplex_gbs"] == 100.0
        assert pair["duplex_gbs"] == "no_bidirectional_access"

    def test_single_gpu_leaves_multi_gpu_figures_null(self, run_script):
        result, _ = run_worker(run_script, {"gpus": [h100(kernel_launch_overhead_us=0)]})
        assert result["gpu_id"] == "aggregate"
        for key in ("host_to_device_bandwidth_gbs", "device_to_host_bandwidth_gbs", "gpu_bandwidth_matrix",
                    "allreduce_bandwidth_gbs", "broadcast_bandwidth_gbs"):
            assert result[key] is None, key
        assert result["memory_bandwidth_gbs"] == 3352.0


class FakeClock:
    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now


class TestProgression:
    @pytest.fixture
    def clock(self, monkeypatch):
        fake = FakeClock()
        monkeypatch.setattr(benchmark, "time", types.SimpleNamespace(monotonic=fake.monotonic))
        return fake

    def measuring(self, clock, seconds_per_iteration, values=None):
        calls = []

        def measure(iterations):
            calls.append(iterations)
            clock.now += seconds_per_iteration * iterations
            return values(iterations) if values else 100.0 + iterations

        return measure, calls

    def test_first_step_longer_than_half_the_cap_is_emitted(self, clock):
        measure, calls = self.measuring(clock, 10.0)  # 2 iterations take 20 s against a 30 s cap
        assert benchmark.run_gp_progression(measure, 30) == 102.0
        assert calls == [2]

    def test_doubles_until_a_step_reaches_half_the_cap(self, clock):
        measure, calls = self.measuring(clock, 0.5)
        assert benchmark.run_gp_progression(measure, 30) == 132.0
        assert calls == [2, 4, 8, 16, 32]

    @pytest.mark.parametrize("values, expected", [
        (lambda it: None, None),
        (lambda it: None if it > 2 else 5.0, -1.0),
        (lambda it: -1.0 if it > 2 else 5.0, -1.0),
    ])
    def test_unsupported_and_failed_steps(self, clock, values, expected):
        measure, _ = self.measuring(clock, 0.001, values)
        assert benchmark.run_gp_progression(measure, 30) == expected

    def test_step_cap_comes_from_the_environment(self, monkeypatch):
        monkeypatch.setenv("KESTRUN_GP_MAX_STEP_S", "4")
        assert benchmark._step_cap_seconds() == 4
        monkeypatch.setenv("KESTRUN_GP_MAX_STEP_S", "soon")
        with pytest.warns(UserWarning, match="KESTRUN_GP_MAX_STEP_S"):
            assert benchmark._step_cap_seconds() == 30


class TestPureHelpers:
    @pytest.mark.parametrize("values, expected", [
        ((10.0, 20.0, 30.0, 40.0), 27.5),
        ((10.0, -1.0, 30.0, 40.0), None),
        ((10.0, 20.0, None, 40.0), None),
    ])
    def test_composite(self, values, expected):
        assert benchmark.tflops_composite(*values) == expected

    def test_sweep_sizes(self):
        assert benchmark.scalable_memory_sizes_mb(5 * 1024 * MIB)[-4:] == [512, 1024, 2048, 4096]
        assert benchmark.scalable_memory_sizes_mb(12 * MIB) == [1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12]
        assert benchmark.scalable_memory_sizes_mb(MIB // 2) == []
        assert benchmark._largest_power_of_two_at_most(10 * 1024 * MIB // 2) == 4096 * MIB

    def test_energy_from_counters(self):
        wh, watts = benchmark.energy_figures([1_000, 5_000], [1_801_000, 1_805_000], 100.0, 3700.0)
        assert wh == 1.0  # 3.6e6 mJ
        assert watts == 1.0  # 3600 J over 3600 s
        assert benchmark.energy_figures([], [1.0], 0.0, 1.0) == (None, None)
        assert benchmark.energy_figures([1.0, -1], [5.0, 7.0], 0.0, 1.0) == (None, None)

    @pytest.mark.parametrize("free_bytes, expected", [
        (80 * 1024 * MIB, [(64 << i) * MIB for i in range(8)]),  # 64 MiB ... 8 GiB
        (1024 * MIB, [64 * MIB, 128 * MIB, 256 * MIB]),  # a quarter of 1 GiB free
        (100 * MIB, [16 * MIB]),
        (0, [MIB]),
    ])
    def test_collective_sizes(self, free_bytes, expected):
        assert benchmark.collective_sizes(free_bytes) == expected

    @pytest.mark.parametrize("per_rank, expected", [
        ([[(1, 10.0), (2, 30.0), (4, 20.0)], [(1, 10.0), (2, 10.0), (4, 20.0)]], (20.0, 2)),
        ([[(1, 10.0), (2, 50.0)], [(1, 12.0)]], (11.0, 1)),  # a size not every rank finished is left out
        ([], (None, None)),
        ([[]], (None, None)),
    ])
    def test_best_bus_bandwidth(self, per_rank, expected):
        assert benchmark.best_bus_bandwidth(per_rank) == expected

    def test_json_ready(self):
        import numpy as np

        value = {"a": np.float64(1.5), "b": [float("nan"), np.int64(3)], "c": float("inf")}
        assert benchmark.json_ready(value, str) == {"a": 1.5, "b": ["nan", 3], "c": "inf"}
        assert benchmark.json_ready(value, lambda v: None) == {"a": 1.5, "b": [None, 3], "c": None}


def transfer_gpu(**extra):
    return h100(h2d_gbs=57.0, d2h_gbs=57.0, **extra)


def transfers_in_threads(gpu_count, lock_path):
    """Per-GPU host<->device tests started together, as the per-GPU workers are."""
    import threading

    import accelerator_handle
    import torch

    handle = accelerator_handle.get_accelerator_handle()
    results = {}

    def worker(index):
        torch.cuda.set_device(index)
        results[index] = benchmark.benchmark_host_device_bandwidth(handle, lock_path=str(lock_path))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(gpu_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


class TestHostTransfers:
    def test_gpus_sharing_an_uplink_each_get_all_of_it(self, sim, tmp_path):
        sim({"gpus": [transfer_gpu(), transfer_gpu(), transfer_gpu()],
             "host": {"uplinks": [{"gpus": [0, 1], "gbs": 55.0}]}})
        results = transfers_in_threads(3, tmp_path / "lock")
        for index, expected in ((0, 55.0), (1, 55.0), (2, 57.0)):
            for key in ("h2d", "d2h"):
                assert results[index][key] == pytest.approx(expected, rel=0.03), (index, key, results)
                assert results[index][f"{key}_spread_pct"] == 0.0

    def test_each_direction_reports_the_spread_of_its_samples(self, sim, tmp_path, monkeypatch):
        import statistics

        sim({"gpus": [transfer_gpu()]})
        import accelerator_handle

        # Timed runs of 4 copies of 1 GiB: the second host-to-device run is slow.
        seconds = iter([0.08, 0.1, 0.08, 0.08, 0.08, 0.08])
        monkeypatch.setattr(benchmark, "_timed", lambda torch, operation, copies: next(seconds))
        result = benchmark.benchmark_host_device_bandwidth(accelerator_handle.get_accelerator_handle(),
                                                           lock_path=str(tmp_path / "lock"))
        rates = [4 * 2 ** 30 / t / 1e9 for t in (0.08, 0.1, 0.08)]
        assert result["h2d"] == round(statistics.median(rates), 2)
        assert result["h2d_cv_pct"] == round(statistics.stdev(rates) / statistics.mean(rates) * 100, 2)
        assert result["d2h_cv_pct"] == 0.0

    def test_the_buffer_lives_on_the_gpus_numa_node(self, sim, tmp_path, monkeypatch):
        import os

        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            pytest.skip("needs two CPUs to stand for two NUMA nodes")
        near, far = allowed[len(allowed) // 2:], allowed[:len(allowed) // 2]
        sim({"gpus": [transfer_gpu(numa_node=1)],
             "host": {"numa_cpus": {"0": far, "1": near}, "remote_numa_penalty": 0.3}})
        device_dir = tmp_path / "sys" / "5a1c:18:00.0"
        device_dir.mkdir(parents=True)
        (device_dir / "numa_node").write_text("1\n")
        (device_dir / "local_cpulist").write_text(",".join(str(cpu) for cpu in near) + "\n")
        monkeypatch.setattr(benchmark, "SYSFS_PCI_DEVICES", str(tmp_path / "sys"))
        results = transfers_in_threads(1, tmp_path / "lock")
        assert (results[0]["h2d"], results[0]["d2h"], results[0]["numa_node"]) == (57.0, 57.0, 1)
        assert results[0]["gpu_numa_node"] == 1
        assert sorted(os.sched_getaffinity(0)) == allowed

    def test_a_worker_kept_off_the_gpus_cpus_reports_the_buffers_own_node(self, sim, tmp_path, monkeypatch):
        import os

        # The worker may only run on CPUs of node 0 (a cpuset, taskset); the GPU
        # hangs off node 1, whose CPUs it cannot be bound to.
        allowed = sorted(os.sched_getaffinity(0))
        gpu_cpus = [max(allowed) + 1000]
        sim({"gpus": [transfer_gpu(numa_node=1)],
             "host": {"numa_cpus": {"0": allowed, "1": gpu_cpus}, "remote_numa_penalty": 0.3}})
        device_dir = tmp_path / "sys" / "5a1c:18:00.0"
        device_dir.mkdir(parents=True)
        (device_dir / "numa_node").write_text("1\n")
        (device_dir / "local_cpulist").write_text(f"{gpu_cpus[0]}\n")
        for node, cpus in (("node0", allowed), ("node1", gpu_cpus)):
            (tmp_path / "nodes" / node).mkdir(parents=True)
            (tmp_path / "nodes" / node / "cpulist").write_text(",".join(str(c) for c in cpus) + "\n")
        monkeypatch.setattr(benchmark, "SYSFS_PCI_DEVICES", str(tmp_path / "sys"))
        monkeypatch.setattr(benchmark, "SYSFS_NODES", str(tmp_path / "nodes"))
        result = transfers_in_threads(1, tmp_path / "lock")[0]
        assert (result["numa_node"], result["gpu_numa_node"]) == (0, 1)
        assert result["h2d"] == pytest.approx(57.0 * 0.7, rel=0.03)  # the far node's copies lose the hop

    @pytest.mark.parametrize("cpulists, cpus, expected", [
        ({"node0": "0-3\n", "node1": "4-7\n"}, {4, 6}, 1),
        ({"node0": "0-3\n", "node1": "4-7\n"}, {3, 4}, None),  # spans two nodes
        ({"node0": "0-3\n", "cpu0": "0\n"}, {9}, None),
        ({}, {0}, None),
        ({"node0": "0-3\n"}, set(), None),
    ])
    def test_the_node_of_a_set_of_cpus(self, tmp_path, cpulists, cpus, expected):
        for name, text in cpulists.items():
            (tmp_path / name).mkdir()
            (tmp_path / name / "cpulist").write_text(text)
        assert benchmark.cpus_numa_node(cpus, str(tmp_path)) == expected

    @pytest.mark.parametrize("text, cpus", [
        ("0-3,8,10-11\n", {0, 1, 2, 3, 8, 10, 11}), ("5", {5}), ("", set()), ("3-1", set()), ("a-b", set()),
        ("0-99999999", set()),
    ])
    def test_cpu_lists(self, text, cpus):
        assert benchmark.parse_cpu_list(text) == cpus

    @pytest.mark.parametrize("files, expected", [
        ({"numa_node": "1\n", "local_cpulist": "0-1\n"}, (1, {0, 1})),
        ({"numa_node": "-1\n", "local_cpulist": "0-3\n"}, (None, {0, 1, 2, 3})),  # no NUMA information
        ({}, (None, set())),
        ({"numa_node": "x", "local_cpulist": "garbage"}, (None, set())),
    ])
    def test_numa_locality_from_sysfs(self, tmp_path, files, expected):
        device_dir = tmp_path / "0000:18:00.0"
        device_dir.mkdir()
        for name, text in files.items():
            (device_dir / name).write_text(text)
        assert benchmark.gpu_numa_locality("0000:18:00.0", str(tmp_path)) == expected
        assert benchmark.gpu_numa_locality(None, str(tmp_path)) == (None, set())

    def test_a_lock_held_too_long_is_given_up_with_a_warning(self, tmp_path):
        import fcntl
        import os

        path = tmp_path / "lock"
        fd = os.open(path, os.O_RDWR | os.O_CREAT)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            with pytest.warns(UserWarning, match="still held after 0.05 s"):
                with benchmark.host_transfer_lock(str(path), poll_s=0.01, max_wait_s=0.05) as held:
                    assert held is False
        finally:
            os.close(fd)
        with benchmark.host_transfer_lock(str(path)) as held:
            assert held is True
