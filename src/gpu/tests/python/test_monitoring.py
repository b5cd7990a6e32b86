"""The realtime monitor: event rules, throttle edges, the sampling loop and a real SIGTERM stop."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import accelerator_monitoring as mon
from conftest import GPUSIM, SCRIPTS


def warnings_for(power=300.0, limit=400.0, util=95.0, pstate="P0", clock=None, history=()):
    return mon.check_warning_events(0, 1234, power, limit, util, pstate, clock, list(history))


class TestWarningRules:
    def test_power_limit_exceeded_beyond_tolerance(self):
        [event] = warnings_for(power=410.0)
        assert event["event_type"] == "Power Limit Exceeded"
        assert event["event_value"] == 410.0
        assert event["event_threshold"] == 408.0
        assert event["description"] == "Power limit exceeded (410.00W > 408.00W, 2% tolerance over 400.00W limit)"
        assert event["gpu_index"] == 0 and event["benchmark_time_ms"] == 1234
        assert "duration_ms" not in event
        assert event["wall_time"].endswith("Z") and len(event["wall_time"]) == 24

    @pytest.mark.parametrize("kwargs", [
        {"power": 405.0},
        {"power": 410.0, "limit": None},
        {"power": None},
        {"util": 85.0, "power": 150.0},
        {"util": None, "power": 150.0},
        {"util": -1, "power": 150.0},
        {"util": 95.0, "power": 150.0, "limit": 0.0},
        {"util": 20.0, "pstate": "P8"},
        {"pstate": "P0"},
        {"pstate": "AMDSMI_DEV_PERF_LEVEL_AUTO"},
        {"pstate": None},
    ])
    def test_quiet_samples(self, kwargs):
        assert warnings_for(**kwargs) == []

    def test_power_drop_under_load(self):
        [event] = warnings_for(power=150.0, util=95.0)
        assert event["event_type"] == "Power Drop"
        assert (event["event_value"], event["event_threshold"]) == (150.0, 200.0)
        assert event["description"] == "Unexpected power drop (150.00W < 50% of 400.00W limit, under 95% load)"

    def test_unexpected_performance_state(self):
        [event] = warnings_for(pstate="P2")
        assert (event["event_type"], event["event_value"], event["event_threshold"]) == (
            "Unexpected Performance State", "P2", "")
        assert event["description"] == "Unexpected performance state: P2"

    def test_no_clock_drop_before_ten_in_load_samples(self):
        history = []
        for sample in range(9):
            assert warnings_for(clock=100, history=history) == []
            history.append(1980)
        assert len(history) == 9
        assert warnings_for(clock=100, history=history) == []

    def test_clock_drop_against_recent_average(self):
        history = [1900] * 5 + [2000] * 5
        [event] = warnings_for(clock=900, history=history)
        assert (event["event_type"], event["event_value"], event["event_threshold"]) == ("Clock Drop", 900, 975.0)
        assert event["description"] == (
            "Unexpected clock drop (900 MHz < 50% of recent 1950 MHz average, under 95% load)")
        assert warnings_for(clock=1000, history=history) == []
        assert warnings_for(clock=900, history=history, util=50.0) == []


class TestThrottleEdges:
    def test_one_event_when_the_reason_ends(self):
        state = {}
        assert mon.check_throttle_abnormality(0, 500, [], state) == []
        assert mon.check_throttle_abnormality(0, 1000, ["HW Slowdown"], state) == []
        assert mon.check_throttle_abnormality(0, 2000, ["HW Slowdown"], state) == []
        [event] = mon.check_throttle_abnormality(0, 2500, [], state)
        assert event["event_type"] == "Clock Throttled"
        assert (event["event_value"], event["event_threshold"]) == ("HW Slowdown", "")
        assert (event["benchmark_time_ms"], event["duration_ms"]) == (2500, 1500)
        assert event["description"] == "Clock throttled by HW Slowdown for 1500ms"
        assert state == {}

    def test_two_reasons_together_give_two_events(self):
        state = {}
        mon.check_throttle_abnormality(1, 0, ["HW Thermal Slowdown", "SW Thermal Slowdown", "Sync Boost"], state)
        events = mon.check_throttle_abnormality(1, 700, ["Sync Boost"], state)
        assert sorted(e["event_value"] for e in events) == ["HW Thermal Slowdown", "SW Thermal Slowdown"]
        assert all(e["duration_ms"] == 700 for e in events)

    def test_reasons_still_active_at_stop(self):
        state = {}
        mon.check_throttle_abnormality(0, 300, ["HW Power Brake Slowdown"], state)
        [event] = mon.close_open_throttles(0, 1300, state)
        assert event["duration_ms"] == 1000
        assert event["description"] == (
            "Clock throttled by HW Power Brake Slowdown for 1000ms (still active when monitoring stopped)")


class ScriptedHandle:
    """A telemetry handle whose readings come from per-pass lists."""

    def __init__(self, passes, fail_power_from=None):
        self.passes = passes
        self.calls = 0
        self.current = 0
        self.fail_power_from = fail_power_from

    def _pass(self):
        return self.passes[min(self.current, len(self.passes) - 1)]

    def get_total_vram_mib(self, i):
        return 81559.0

    def get_power_limit_w(self, i):
        return 400.0

    def get_power(self, i):
        # The first reading of a pass: later readings of the pass use the same entry.
        self.current = self.calls
        self.calls += 1
        if self.fail_power_from is not None and self.calls >= self.fail_power_from:
            raise RuntimeError("NVML went away")
        return self._pass()["power"]

    def get_temperature(self, i):
        return 61

    def get_core_utilization_p(self, i):
        return 97.0

    def get_memory_utilization_p(self, i):
        return 40.04

    def get_core_clock_mhz(self, i):
        return 1980

    def get_memory_clock_mhz(self, i):
        return -1

    def get_throttle_reasons(self, i):
        return self._pass().get("throttle", [])

    def get_performance_state(self, i):
        return "P0"


@pytest.fixture
def fast_monitor(monkeypatch):
    monkeypatch.setattr(mon, "SAMPLE_PERIOD_S", 0.01)
    monkeypatch.setattr(mon, "_stop_requested", False)
    previous = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    yield
    for s, handler in previous.items():
        signal.signal(s, handler)


def stop_after(handle, calls):
    original = handle.get_power

    def power(i):
        if handle.calls + 1 >= calls:
            os.kill(os.getpid(), signal.SIGTERM)
        return original(i)

    handle.get_power = power


class TestMonitorLoop:
    def test_series_and_events_until_sigterm(self, fast_monitor):
        handle = ScriptedHandle([{"power": 410.0, "throttle": ["HW Slowdown"]}, {"power": 300.0}])
        stop_after(handle, 4)
        result = mon.monitor_gpu_stats_realtime(handle, 1)
        readings = result["gpus"]["0"]
        count = len(readings["power_usage"])
        assert count >= 3
        assert readings["power_usage"][:2] == [410.0, 300.0]
        assert readings["temperature"] == [61] * count
        assert readings["memory_utilization_p"] == [40.0] * count
        assert readings["memory_clock_mhz"] == [-1] * count
        assert readings["total_vram_mib"] == 81559.0
        warnings = result["events"]["warning_events"]
        assert [e["event_type"] for e in warnings] == ["Power Limit Exceeded"]
        [throttle] = result["events"]["abnormal_events"]
        assert throttle["event_value"] == "HW Slowdown" and "still active" not in throttle["description"]

    def test_failed_readings_are_reported_once_and_series_kept(self, fast_monitor, capsys):
        handle = ScriptedHandle([{"power": 100.0}], fail_power_from=3)
        stop_after(handle, 6)
        result = mon.monitor_gpu_stats_realtime(handle, 1)
        err = capsys.readouterr().err
        assert err.count("Failed to read stats for GPU 0: RuntimeError: NVML went away") == 1
        assert result["gpus"]["0"]["power_usage"] == [100.0, 100.0]

    def test_loop_failure_still_returns_what_was_collected(self, fast_monitor, monkeypatch, capsys):
        def broken_pause(seconds):
            raise OSError("clock gone")

        monkeypatch.setattr(mon, "_pause", broken_pause)
        handle = ScriptedHandle([{"power": 120.0, "throttle": ["HW Thermal Slowdown"]}])
        result = mon.monitor_gpu_stats_realtime(handle, 2)
        assert "Fatal monitoring error: OSError: clock gone" in capsys.readouterr().err
        assert result["gpus"]["0"]["power_usage"] == [120.0]
        assert result["gpus"]["1"]["power_usage"] == [120.0]
        abnormal = result["events"]["abnormal_events"]
        assert [e["gpu_index"] for e in abnormal] == [0, 1]
        assert all("still active when monitoring stopped" in e["description"] for e in abnormal)


class TestSampler:
    def test_fixed_schedule_on_the_simulated_clock(self, sim):
        sim({"gpus": [{"thermal": {"ambient_c": 33.0}}]})
        import accelerator_handle

        handle = accelerator_handle.get_accelerator_handle()
        t0 = time.monotonic()
        sampler = mon.Sampler(handle, 0, 0.1, t0)
        sampler.start()
        time.sleep(1.05)
        sampler.stop()
        sampler.join(2)
        assert not sampler.is_alive()
        assert [s["elapsed_s"] for s in sampler.samples] == [round(0.1 * i, 4) for i in range(11)]
        assert sampler.samples[0] == {"temp_c": 33, "power_w": 70.0, "sm_clock_mhz": 345, "mem_clock_mhz": 2619,
                                      "elapsed_s": 0.0}
        assert sampler.latest_temperature() == 33


class TestWindowSampler:
    def window(self, sim, config, seconds=2.0):
        sim(config)
        import accelerator_handle
        import torch

        handle = accelerator_handle.get_accelerator_handle()
        a = torch.randn(16384, 16384, device="cuda:0", dtype=torch.float16)
        sampler = mon.WindowSampler(handle, [0], period_s=0.2)
        for _ in range(int(seconds / 0.0117)):  # about `seconds` of FP16 multiplies at the default rate
            torch.matmul(a, a)
        sampler.begin()
        time.sleep(seconds - 0.1)
        sampler.end()
        torch.cuda.synchronize()
        return sampler.conditions(0)

    def test_reasons_the_monitor_leaves_out_are_kept(self, sim):
        conditions = self.window(sim, {"gpus": [{"power": {"load_w": 760.0, "limit_w": 600.0, "idle_w": 70.0}}]})
        assert conditions["throttle_reasons"] == ["SW Power Cap"]
        assert conditions["power_limit_w"] == 600.0
        assert conditions["samples"] == 10  # one on begin, then every 0.2 s for 1.9 s
        assert conditions["window_s"] == pytest.approx(1.9)

    @pytest.mark.parametrize("processes, expected", [
        ([], []),
        ([{"pid": 4242, "used_mib": 2048}, {"pid": 5150}], [4242, 5150]),
    ])
    def test_other_processes_on_the_gpu_are_named(self, sim, processes, expected):
        conditions = self.window(sim, {"gpus": [{"processes": processes}]}, seconds=0.5)
        assert conditions["other_processes"] == expected

    def test_processes_are_unknown_when_this_one_is_not_among_them(self, sim, monkeypatch):
        # As inside a container: NVML names host pids, never this process's own.
        import accelerator_handle

        monkeypatch.setattr(accelerator_handle.NvidiaAcceleratorHandle, "get_compute_pids",
                            lambda self, index: [4242, 4243])
        conditions = self.window(sim, {"gpus": [{}]}, seconds=0.5)
        assert conditions["other_processes"] is None

    @pytest.mark.parametrize("config, temperature", [
        ({"gpus": [{"faults": {"nvml_fail": ["*"]}}]}, None),
        ({"vendor": "amd", "gpus": [{"faults": {"amdsmi_fail": ["*"]}}]}, 30),  # AMD reads it through torch
    ])
    def test_failing_telemetry_leaves_the_conditions_empty(self, sim, config, temperature):
        conditions = self.window(sim, config, seconds=0.5)
        assert conditions["samples"] == 0
        assert conditions["temperature_c_max"] == temperature
        for key in ("sm_clock_mhz_min", "sm_clock_mhz_median", "power_w_max", "power_w_mean", "power_limit_w",
                    "default_power_limit_w"):
            assert conditions[key] is None, key
        assert conditions["throttle_reasons"] == []
        assert conditions["other_processes"] is None


def test_child_process_prints_its_json_on_sigterm(tmp_path):
    config = {
        "gpus": [
            {"power": {"limit_w": 400.0},
             "telemetry": [{"from_s": 0, "to_s": 1.2, "power_w": 410.0, "throttle_reasons": 8}]},
            {"uuid": "GPU-second"},
        ]
    }
    config_path = tmp_path / "gpusim.json"
    config_path.write_text(json.dumps(config))
    env = {k: v for k, v in os.environ.items() if k != "CUDA_VISIBLE_DEVICES"}
    env.update({"PYTHONPATH": str(GPUSIM), "GPUSIM_CONFIG": str(config_path)})
    child = subprocess.Popen([sys.executable, "-u", str(SCRIPTS / "accelerator_monitoring.py")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    try:
        time.sleep(2.5)
        assert child.poll() is None, child.stderr.read()
        child.send_signal(signal.SIGTERM)
        stdout, stderr = child.communicate(timeout=5)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, stderr
    result = json.loads(stdout)
    assert sorted(result["gpus"]) == ["0", "1"]
    power = result["gpus"]["0"]["power_usage"]
    assert len(power) >= 3
    assert power[0] == 410.0 and power[-1] == 70.0
    assert len(result["gpus"]["1"]["temperature"]) == len(result["gpus"]["1"]["power_usage"])
    warnings = result["events"]["warning_events"]
    assert {e["event_type"] for e in warnings} == {"Power Limit Exceeded"}
    [throttle] = result["events"]["abnormal_events"]
    assert throttle["event_value"] == "HW Slowdown"
    assert 0 < throttle["duration_ms"] <= 1800
