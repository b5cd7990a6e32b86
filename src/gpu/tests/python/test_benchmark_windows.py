"""The perf worker's timed windows on simulated hosts that punish naive timing.

The simulated runtime blocks the launching thread once a stream holds its
queue depth of unfinished launches, power follows the load with a lag, and
clocks drop at power and thermal limits with the NVML reasons; every figure
here is a configured one the worker must recover.
"""

import json

import pytest

import benchmark
from test_benchmark import RATES, h100, run_worker

SIZE = benchmark.MATRIX_SIZE
# The aggregate counts 2 size^3 operations per multiply, one GPU size^2 (2 size - 1).
AGGREGATE_SCALE = 2 * SIZE / (2 * SIZE - 1)


def distinct_gpus(count, **extra):
    """GPUs whose rates differ, so that a sum of per-GPU rates is not a multiple of one of them."""
    gpus = []
    for k in range(count):
        rates = {kind: rate * (1 + 0.03 * k) for kind, rate in RATES.items()}
        gpus.append(h100(uuid=f"GPU-{k:08d}", matmul_tflops=rates, kernel_launch_overhead_us=4.0,
                         memory_bandwidth_gbs=3000.0 + 100 * k, **extra))
    return gpus


def configured_sum(gpus, kind):
    return sum(gpu["matmul_tflops"][kind] for gpu in gpus)


class TestAggregateRunsEveryGpuAtOnce:
    # (figure, measurement, rate kind, operation-count scale)
    PRECISIONS = [
        ("fp32", lambda torch, it, d: benchmark.benchmark_flops_aggregate(torch.float32, it, details=d), "tf32",
         AGGREGATE_SCALE),
        ("fp16", lambda torch, it, d: benchmark.benchmark_flops_aggregate(torch.float16, it, details=d), "fp16",
         AGGREGATE_SCALE),
        ("bf16", lambda torch, it, d: benchmark.benchmark_flops_aggregate(torch.bfloat16, it, details=d), "bf16",
         AGGREGATE_SCALE),
        ("fp8", lambda torch, it, d: benchmark.benchmark_flops_aggregate(torch.float8_e4m3fn, it, details=d), "fp8",
         AGGREGATE_SCALE),
        ("fp32_vector", lambda torch, it, d: benchmark.benchmark_fp32_vector_aggregate(it, details=d), "fp32", 1.0),
        ("mixed", lambda torch, it, d: benchmark.benchmark_mixed_precision_aggregate(it, details=d), "mixed", 1.0),
    ]

    @pytest.mark.parametrize("count", [1, 2, 8])
    @pytest.mark.parametrize("depth", [512, 1024, 4096])
    def test_aggregate_is_the_sum_of_the_gpus(self, sim, count, depth):
        gpus = distinct_gpus(count)
        sim({"gpus": gpus, "launch_queue_depth": depth})
        import torch

        # More multiplies per GPU than the runtime queues: a loop that fills one
        # GPU after the other would leave the others idle.
        iterations = depth + 256
        for name, measure, kind, scale in self.PRECISIONS:
            details = {}
            value = measure(torch, iterations, details)
            expected = configured_sum(gpus, kind) * scale
            assert value == pytest.approx(expected, rel=0.02), (name, value, expected)
            assert details["cv_pct"] is not None and details["cv_pct"] < 1.0, name
            conditions = details["conditions"] if count > 1 else {"per_gpu": {"0": details["conditions"]}}
            assert sorted(conditions["per_gpu"]) == [str(i) for i in range(count)], name
            # A GPU done before the others is not sampled idle: every sample saw it at its loaded clock.
            assert {c["sm_clock_mhz_min"] for c in conditions["per_gpu"].values()} == {1980}, name

    @pytest.mark.parametrize("count", [2, 8])
    def test_memory_aggregate_is_the_sum_of_the_gpus(self, sim, count):
        gpus = distinct_gpus(count)
        sim({"gpus": gpus})
        value = benchmark.benchmark_memory_aggregate(100)
        assert value == pytest.approx(sum(g["memory_bandwidth_gbs"] for g in gpus), rel=0.02)

    def test_launches_stay_within_a_few_hundred_per_gpu(self, sim):
        machine = sim({"gpus": distinct_gpus(2), "launch_queue_depth": 100000})
        import torch

        seen = []
        original = type(machine.devices[0]).launch

        def counting(device, stream, seconds, compute=False):
            end = original(device, stream, seconds, compute)
            now = machine.clock.now()
            seen.append(sum(1 for t in stream.pending if t > now))
            return end

        type(machine.devices[0]).launch = counting
        try:
            benchmark.benchmark_flops_aggregate(torch.float16, 2000)
        finally:
            type(machine.devices[0]).launch = original
        assert 0 < max(seen) <= 300


class TestPerPeakWatt:
    def test_divides_by_the_power_drawn_in_the_window(self, run_script):
        gpus = [h100(power={"idle_w": 70.0, "load_w": 610.0, "limit_w": 700.0}),
                h100(power={"idle_w": 70.0, "load_w": 590.0, "limit_w": 700.0})]
        result, _ = run_worker(run_script, {"gpus": gpus}, extra_env={"KESTRUN_GP_MAX_STEP_S": "8"})
        load = 610.0 + 590.0
        for key, kind in (("fp32", "tf32"), ("fp16", "fp16"), ("fp8", "fp8")):
            configured = 2 * RATES[kind] * AGGREGATE_SCALE / load
            assert result[f"{key}_tflops_per_peak_watt"] == pytest.approx(configured, rel=0.05), key
        conditions = result["measurement_conditions"]["fp16_tflops"]["per_gpu"]
        assert conditions["0"]["power_w_max"] == pytest.approx(610.0, rel=0.02)
        assert conditions["1"]["power_w_max"] == pytest.approx(590.0, rel=0.02)


XF32_TFLOPS = 490.5


def mi300x(**extra):
    gpu = {"name": "AMD Instinct MI300X", "compute_capability": [9, 4], "gcn_arch_name": "gfx942:sramecc+:xnack-",
           "matmul_tflops": dict(RATES, xf32=XF32_TFLOPS), "kernel_launch_overhead_us": 4.0}
    gpu.update(extra)
    return gpu


class TestFp8:
    @pytest.mark.parametrize("vendor, gpu, expected", [
        ("amd", mi300x(), RATES["fp8"]),                                     # gfx942 multiplies the fnuz pair
        ("amd", mi300x(gcn_arch_name="gfx950:sramecc+:xnack-", compute_capability=[9, 5]), RATES["fp8"]),
        ("amd", mi300x(gcn_arch_name="gfx90a:sramecc+:xnack-", compute_capability=[9, 0]), None),  # MI250
        ("nvidia", h100(), RATES["fp8"]),
        ("nvidia", h100(faults={"matmul_raises": ["fp8"]}), -1.0),           # present but failing
        ("nvidia", h100(compute_capability=[8, 0]), None),                   # A100 has no FP8
    ])
    def test_number_failure_or_unsupported(self, run_script, vendor, gpu, expected):
        result, stderr = run_worker(run_script, {"vendor": vendor, "gpus": [gpu]}, visible="0",
                                    extra_env={"KESTRUN_GP_MAX_STEP_S": "2"})
        assert result["fp8_tflops"] == expected
        if expected == -1.0:
            assert "FLOPS benchmark with tensor_type=torch.float8_e4m3fn" in stderr


class TestFp32Naming:
    @pytest.mark.parametrize("config, mode, fp32_kind", [
        ({"gpus": [h100()]}, "tf32", "tf32"),
        ({"gpus": [h100(compute_capability=[7, 0])]}, "ieee", "fp32"),     # V100: no TF32
        ({"vendor": "amd", "rocm_xf32": True, "gpus": [mi300x()]}, "xf32", "xf32"),
        ({"vendor": "amd", "rocm_xf32": False, "gpus": [mi300x()]}, "ieee", "fp32"),  # a build without XF32
    ])
    def test_mode_and_tf32_name(self, run_script, config, mode, fp32_kind):
        result, _ = run_worker(run_script, config, visible="0", extra_env={"KESTRUN_GP_MAX_STEP_S": "2"})
        rate = XF32_TFLOPS if fp32_kind == "xf32" else RATES[fp32_kind]
        assert result["fp32_math_mode"] == mode
        assert result["fp32_tflops"] == rate
        assert result["tf32_tflops"] == (rate if mode != "ieee" else None)
        assert result["fp32_vector_tflops"] == RATES["fp32"]


class TestConditions:
    def run_fp16(self, sim, gpu, iterations):
        sim({"gpus": [gpu]})
        import torch

        details = {}
        value = benchmark.benchmark_flops(torch.float16, iterations, details=details)
        return value, details

    def test_steady_gpu(self, sim):
        value, details = self.run_fp16(sim, h100(matmul_noise_pct=2.0), 2000)
        conditions = details["conditions"]
        assert value == pytest.approx(RATES["fp16"], rel=0.01)
        assert details["cv_pct"] < 2.0
        assert conditions["sm_clock_mhz_min"] == conditions["sm_clock_mhz_median"] == 1980
        assert conditions["power_w_max"] == pytest.approx(650.0, rel=0.01)
        assert conditions["power_limit_w"] == 700.0
        assert conditions["default_power_limit_w"] == 700.0
        assert conditions["throttle_reasons"] == []
        assert conditions["samples"] >= 10

    def test_power_capped_gpu_is_slower_and_says_why(self, sim):
        gpu = h100(power={"idle_w": 70.0, "load_w": 800.0, "limit_w": 500.0, "default_limit_w": 700.0})
        value, details = self.run_fp16(sim, gpu, 1000)
        conditions = details["conditions"]
        factor = (500.0 - 70.0) / (800.0 - 70.0)
        assert value == pytest.approx(RATES["fp16"] * factor, rel=0.01)
        assert conditions["sm_clock_mhz_median"] == pytest.approx(1980 * factor, abs=1)
        assert conditions["power_w_max"] == pytest.approx(500.0, rel=0.01)
        assert conditions["power_limit_w"] == 500.0 and conditions["default_power_limit_w"] == 700.0
        assert "SW Power Cap" in conditions["throttle_reasons"]

    def test_clock_drop_mid_window_shows_in_spread_and_reasons(self, sim):
        # 90 - 60 exp(-0.05 t) passes 70 °C after about 22 s under load.
        gpu = h100(matmul_noise_pct=1.0,
                   thermal={"ambient_c": 30.0, "load_rise_c": 60.0, "k_per_s": 0.05, "sw_slowdown_c": 70.0,
                            "sw_slowdown_sm_mhz": 1400})
        value, details = self.run_fp16(sim, gpu, 3000)  # about 35 s
        conditions = details["conditions"]
        assert conditions["sm_clock_mhz_median"] == 1980
        assert conditions["sm_clock_mhz_min"] == 1400
        assert "SW Thermal Slowdown" in conditions["throttle_reasons"]
        assert conditions["temperature_c_max"] >= 70
        assert details["cv_pct"] > 1.0
        assert RATES["fp16"] * 1400 / 1980 < value < RATES["fp16"]

    def test_result_carries_spread_and_conditions_per_figure(self, run_script):
        result, _ = run_worker(run_script, {"gpus": [h100(matmul_noise_pct=1.0)]}, visible="0",
                               extra_env={"KESTRUN_GP_MAX_STEP_S": "4"})
        for key in benchmark.PRECISION_FIGURES:
            assert 0 < result[f"{key}_cv_pct"] < 5.0, key
            assert result["measurement_conditions"][key]["sm_clock_mhz_median"] == 1980, key
        json.dumps(result)


def test_chunk_bounds():
    assert benchmark.chunk_bounds(100) == [10, 20, 30, 40, 50, 60, 70, 80, 90, 100]
    assert benchmark.chunk_bounds(25) == [2, 5, 8, 10, 12, 15, 18, 20, 22, 25]
    assert benchmark.chunk_bounds(2) == [1, 2]
