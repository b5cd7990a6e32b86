"""The thermal probe: fit against independent references, the analysis rules, presets and whole runs."""

import json
import math

import numpy as np
import pytest
from scipy import stats

import thermal_benchmark as tb

CONFIG = dict(tb.DEFAULT_CONFIG)


def newton_cycle(k, ambient=30.0, rise=50.0, heat_s=40.0, cool_s=300.0, period=0.1, noise=0.05, seed=0,
                 spikes=()):
    """Samples (elapsed, temp) of one heat and one cool phase following Newton's law, plus spikes."""
    rng = np.random.default_rng(seed)
    heat_t = np.arange(0.0, heat_s, period)
    heat_T = ambient + rise * (1 - np.exp(-k * 4 * heat_t))
    peak = heat_T[-1]
    cool_t = np.arange(0.0, cool_s, period)
    cool_T = ambient + (peak - ambient) * np.exp(-k * cool_t) + rng.normal(0.0, noise, len(cool_t))
    cool_T = np.maximum(cool_T, ambient)  # the sensor settles at the ambient temperature
    for index in spikes:
        cool_T[index] += 3.0
    heating = [(float(t), float(v)) for t, v in zip(heat_t, heat_T)]
    cooldown = [(float(heat_s + t), float(v)) for t, v in zip(cool_t, cool_T)]
    record = {"cycle_index": 0, "heat_start_s": 0.0, "heat_end_s": heat_s, "cool_start_s": heat_s,
              "cool_end_s": heat_s + cool_s}
    return record, heating, cooldown


class TestFitAgainstReferences:
    def test_ols_matches_scipy_linregress(self):
        rng = np.random.default_rng(7)
        t = np.sort(rng.uniform(0, 60, 40))
        y = 3.9 - 0.031 * t + rng.normal(0, 0.05, len(t))
        line = tb._ols_log_linear_fit(t, y)
        reference = stats.linregress(t, y)
        assert line["slope"] == pytest.approx(reference.slope, rel=1e-12)
        assert line["intercept"] == pytest.approx(reference.intercept, rel=1e-12)
        assert line["stderr"] == pytest.approx(reference.stderr, rel=1e-9)
        assert line["r_squared"] == pytest.approx(reference.rvalue ** 2, rel=1e-12)

    def test_fit_k_cool_uses_the_step_points(self):
        # Every sample from 2 s on lowers the integer temperature, so all are step points; the first is dropped.
        times = [0.0, 1.0] + [2.0 + 1.5 * i for i in range(12)]
        temps = [80.5, 78.2] + [75.9, 72.4, 69.8, 66.1, 63.7, 60.2, 58.9, 55.3, 53.8, 51.2, 49.6, 47.1]
        t_amb = 40
        fit = tb.fit_k_cool(times, temps, t_amb, cool_trim_s=2.0, min_points=5)
        t = np.array(times[3:]) - times[3]
        reference = stats.linregress(t, np.log(np.array(temps[3:]) - t_amb))
        assert fit["n_points"] == 11
        assert fit["reason"] is None
        assert fit["k"] == pytest.approx(-reference.slope, rel=1e-12)
        assert fit["k_stderr"] == pytest.approx(reference.stderr, rel=1e-9)
        assert fit["r_squared"] == pytest.approx(reference.rvalue ** 2, rel=1e-12)
        assert fit["intercept"] == pytest.approx(reference.intercept, rel=1e-12)

    @pytest.mark.parametrize("k, cool_s, seed", [(0.02, 420.0, 1), (0.035, 300.0, 2), (0.05, 200.0, 3)])
    def test_recovers_true_k_from_noisy_curves_with_glitches(self, k, cool_s, seed):
        spikes = (150, 420, 777)
        record, heating, cooldown = newton_cycle(k, cool_s=cool_s, seed=seed, spikes=spikes)
        cycle = tb.analyze_cycle(record, heating, cooldown, CONFIG)
        assert cycle["n_glitches_dropped"] == {"heating": 0, "cooldown": len(spikes)}
        assert cycle["T_amb"] == 30
        assert cycle["k_cool"] == pytest.approx(k, rel=0.02)
        assert cycle["low_r2_flag"] is False


class TestAnalysisRules:
    def test_step_points_one_per_new_lower_degree(self):
        times = [0.0, 0.1, 0.2, 0.3, 0.4]
        temps = [80.0, 79.7, 79.0, 78.0, 78.9]
        assert tb.extract_step_points(times, temps, -1) == ([0.0, 0.1, 0.3], [80.0, 79.7, 78.0])

    @pytest.mark.parametrize("direction, temps, dropped", [
        ("cooldown", [60.0, 62.0, 61.8], 1),  # +20 °C/s during cool-down
        ("heating", [60.0, 62.0, 62.1], 0),  # the same rise while heating is plausible
        ("heating", [60.0, 58.0, 58.1], 1),  # -20 °C/s while heating
        ("cooldown", [60.0, 58.0, 57.9], 0),
        ("other", [60.0, 58.0, 57.9], 1),
    ])
    def test_glitch_filter(self, direction, temps, dropped):
        times = [0.0, 0.1, 0.2]
        kept_t, kept_T, count = tb.filter_implausible_dt(times, temps, direction, 15.0)
        assert count == dropped
        assert len(kept_t) == len(kept_T) == 3 - dropped

    def test_glitch_filter_drops_non_increasing_time(self):
        kept_t, _, count = tb.filter_implausible_dt([0.0, 0.1, 0.1, 0.05, 0.3], [50, 50, 50, 50, 49.9], "cooldown")
        assert (kept_t, count) == ([0.0, 0.1, 0.3], 2)

    @pytest.mark.parametrize("times, temps, reason", [
        ([], [], "too_few_samples"),
        ([0.0], [50.0], "too_few_samples"),
        ([0.0, 1.0, 1.5], [50.0, 49.0, 48.0], "trim_left_too_few_points"),
        ([0.0, 2.0, 3.0, 4.0], [50.0, 50.0, 50.2, 50.1], "too_few_step_transitions"),
        ([0.0, 2.0, 3.0, 4.0, 5.0], [50.0, 48.0, 46.0, 44.0, 42.0], "only_3_usable_points_below_min_5"),
        ([float("nan")] * 6, [50.0] * 6, "too_few_samples"),
        ([0.0, 2.0, 3.0, 4.0], [float("nan"), 49.0, None, 47.0], "trim_left_too_few_points"),
    ])
    def test_null_fits(self, times, temps, reason):
        fit = tb.fit_k_cool(times, temps, 30, 2.0, 5)
        assert fit == {"k": None, "k_stderr": None, "r_squared": None, "intercept": None, "n_points": 0,
                       "reason": reason}

    def test_perfect_exponential_is_underdetermined_only_when_points_coincide(self):
        times = [0.0, 2.0] + [3.0] * 6
        temps = [60.0, 58.0, 57.0, 56.0, 55.0, 54.0, 53.0, 52.0]
        assert tb.fit_k_cool(times, temps, 30, 2.0, 5)["reason"] == "fit_underdetermined"

    @pytest.mark.parametrize("heating, cooldown, reason", [
        ([(0.0, 40.0)], [], "no_cooldown_samples"),
        ([], [(1.0, 40.0)], "no_heating_samples"),
        ([], [], "no_cooldown_samples"),
        ([(0.0, float("nan"))], [(1.0, None)], "no_cooldown_samples"),
    ])
    def test_cycles_without_samples(self, heating, cooldown, reason):
        record = {"cycle_index": 0, "heat_start_s": 0.0, "heat_end_s": 1.0, "cool_start_s": 1.0, "cool_end_s": 2.0}
        cycle = tb.analyze_cycle(record, heating, cooldown, CONFIG)
        assert cycle["k_cool"] is None and cycle["T_amb"] is None
        assert cycle["k_cool_fit"]["reason"] == reason
        assert cycle["n_glitches_dropped"] == {"heating": 0, "cooldown": 0}
        assert cycle["duration_heat_s"] == 1.0

    @pytest.mark.parametrize("series", [
        [(0.1 * i, 55.0) for i in range(100)],  # constant
        [(0.1 * (i % 7), 60.0 - 0.1 * i) for i in range(100)],  # time jumps back
        [(0.1 * i, float("nan") if i % 3 else 60.0 - i) for i in range(100)],
        [(float("inf"), 60.0), (1.0, float("-inf"))],
    ])
    def test_analysis_never_raises(self, series):
        record = {"cycle_index": 0, "heat_start_s": 0.0, "heat_end_s": 5.0, "cool_start_s": 5.0, "cool_end_s": 15.0}
        cycle = tb.analyze_cycle(record, series, series, CONFIG)
        fit = cycle["k_cool_fit"]
        assert (fit["k"] is None) == (fit["reason"] is not None)
        samples = [{"elapsed_s": t, "temp_c": v} for t, v in series]
        cycles, aggregate, guard = tb.analyze_gpu(samples, [record], CONFIG)
        assert len(cycles) == 1 and "_sums" not in cycles[0]["k_cool_fit"]
        assert aggregate["n_cycles_used"] in (0, 1)
        json.dumps(cycles, allow_nan=False)


def fitted(k, se, sums=(100.0, -10.0, 1.2)):
    return {"k_cool": k, "k_cool_fit": {"k": k, "k_stderr": se, "_sums": sums}, "T_amb": 30}


class TestAggregation:
    def test_equal_ratios_give_the_geometric_mean(self):
        result = tb.aggregate_k_cool_inverse_variance([fitted(0.01, 0.001), fitted(0.04, 0.004)])
        assert result["k_cool"] == pytest.approx(0.02)
        assert result["k_cool_log_se"] == pytest.approx(math.sqrt(1 / 200.0))
        assert (result["n_cycles_used"], result["cycles_included"], result["reason"]) == (2, [0, 1], None)
        assert result["method"] == "inverse_variance_logspace"

    def test_equal_errors_favour_the_larger_k(self):
        result = tb.aggregate_k_cool_inverse_variance([fitted(0.01, 0.002), fitted(0.04, 0.002)])
        assert result["k_cool"] > math.sqrt(0.01 * 0.04)

    def test_only_positive_k_with_positive_error_is_eligible(self):
        cycles = [fitted(-0.01, 0.001), fitted(0.02, 0.0), fitted(None, None), fitted(0.03, 0.003)]
        result = tb.aggregate_k_cool_inverse_variance(cycles)
        assert (result["k_cool"], result["cycles_included"]) == (pytest.approx(0.03), [3])
        none = tb.aggregate_k_cool_inverse_variance(cycles[:3])
        assert none == {"k_cool": None, "k_cool_log_se": None, "r2": None, "n_cycles_used": 0,
                        "cycles_included": [], "method": "inverse_variance_logspace", "reason": "no_eligible_cycles",
                        "k_cool_ci": None}

    def test_common_slope_r2(self):
        # One cycle whose own slope is exactly -k: the common-slope R² equals that cycle's R².
        sxx, syy = 50.0, 0.06
        sxy = -0.03 * sxx
        result = tb.aggregate_k_cool_inverse_variance([fitted(0.03, 0.001, (sxx, sxy, syy))])
        assert result["r2"] == pytest.approx(1 - (syy - 0.03 ** 2 * sxx) / syy)
        missing = tb.aggregate_k_cool_inverse_variance([fitted(0.03, 0.001, None)])
        assert missing["r2"] is None


class TestGuardRails:
    def test_disagreeing_cycles_and_creeping_ambient(self):
        cycles = [fitted(0.010, 0.001), fitted(0.011, 0.001), fitted(0.020, 0.001)]
        for cycle, t_amb in zip(cycles, (35, 36, 39)):
            cycle["T_amb"] = t_amb
        guard = tb.compute_guard_rails(cycles, CONFIG)
        assert guard["cross_cycle_k_cv_pct"] > 30.0
        assert guard["cross_cycle_disagreement_flag"] is True
        assert guard["t_amb_per_cycle_c"] == [35, 36, 39]
        assert (guard["t_amb_spread_c"], guard["t_amb_creep_flag"]) == (4, True)
        assert list(guard) == ["cross_cycle_k_cv_pct", "cross_cycle_cv_threshold_pct",
                               "cross_cycle_disagreement_flag", "t_amb_per_cycle_c", "t_amb_spread_c",
                               "t_amb_max_spread_c", "t_amb_creep_flag"]

    def test_single_cycle_has_no_spread(self):
        guard = tb.compute_guard_rails([fitted(0.01, 0.001), {"k_cool": None, "T_amb": None}], CONFIG)
        assert guard["cross_cycle_k_cv_pct"] is None and guard["t_amb_spread_c"] is None
        assert guard["t_amb_per_cycle_c"] == [30, None]
        assert not guard["cross_cycle_disagreement_flag"] and not guard["t_amb_creep_flag"]


class TestConfiguration:
    def test_presets(self):
        short = tb.load_config(None, "ci_short")
        assert (short["cycles_per_invocation"], short["heat_max_s"], short["cool_max_s"]) == (1, 5, 8)
        assert (short["inter_cycle_break_s"], short["baseline_min_samples"]) == (1, 2)
        assert tb.load_config(None, "vettrix")["sequential_execution"] is True
        assert tb.load_config(None, "nonsense") == tb.DEFAULT_CONFIG

    def test_override_file_skips_comment_members_and_preset_wins(self, tmp_path):
        path = tmp_path / "thermal.json"
        path.write_text(json.dumps({"_comment": "short cycles for the lab", "cool_max_s": 60, "heat_max_s": 20}))
        config = tb.load_config(str(path), "ci_short")
        assert "_comment" not in config
        assert (config["cool_max_s"], config["heat_max_s"]) == (8, 5)
        assert tb.load_config(str(path))["cool_max_s"] == 60

    @pytest.mark.parametrize("content", ['["not", "an", "object"]', '{"cool_max_s": "long"}',
                                         '{"sampling_rate_s": 0}', '{"sequential_execution": 1}',
                                         '{"cycles_per_invocation": 1.5}'])
    def test_bad_override_files(self, tmp_path, content):
        path = tmp_path / "thermal.json"
        path.write_text(content)
        with pytest.raises(ValueError, match="thermal config"):
            tb.load_config(str(path))

    def test_sample_tagging(self):
        cycles = [{"cycle_index": 0, "heat_start_s": 1.0, "heat_end_s": 2.0, "cool_start_s": 2.0, "cool_end_s": 4.0}]
        samples = [{"elapsed_s": e} for e in (0.5, 1.0, 1.99, 2.0, 3.99, 4.0, None)]
        assert tb.tag_samples(samples, cycles) == [("break", None), ("heating", 0), ("heating", 0),
                                                   ("cooldown", 0), ("cooldown", 0), ("break", None),
                                                   ("break", None)]


FAST_COOLING = {"thermal": {"ambient_c": 31.0, "load_rise_c": 40.0, "k_per_s": 0.9}}


def test_whole_ci_short_probe_over_the_simulated_host(run_script):
    config = {"gpus": [dict(FAST_COOLING, uuid="GPU-aaaa"), dict(FAST_COOLING, uuid="GPU-bbbb")]}
    completed = run_script("benchmark.py", config, args=["--thermal-only", "--benchmark-preset", "ci_short"],
                           timeout=60)
    assert completed.returncode == 0, completed.stderr
    thermal = json.loads(completed.stdout)["thermal"]
    assert (thermal["run_type"], thermal["config_profile"], thermal["n_gpus"]) == ("test", "ci_short", 2)
    assert thermal["driver"] == {"vendor": "nvidia", "cuda_version": "12.4"}
    assert thermal["config"] == tb.load_config(None, "ci_short")
    assert thermal["worker_error_flag"] is False
    for index, uuid in (("0", "GPU-aaaa"), ("1", "GPU-bbbb")):
        gpu = thermal["per_gpu"][index]
        assert (gpu["gpu_uuid"], gpu["baseline_temp_c"], gpu["error"]) == (uuid, 31, None)
        [cycle] = gpu["cycles"]
        assert cycle["heat_end_s"] - cycle["heat_start_s"] <= 5.5
        assert cycle["duration_cool_s"] == pytest.approx(8.0, abs=0.06)
        assert cycle["T_amb"] == 31 and cycle["T_max"] > 60
        assert cycle["k_cool"] > 0
        assert gpu["aggregate"]["n_cycles_used"] == 1
        assert gpu["n_raw_samples"] > 100
    assert "launching 2 worker(s) in parallel (no cycle barrier)" in completed.stderr


def test_sequential_probe_with_a_failing_gpu(sim, tmp_path):
    sim({"gpus": [dict(FAST_COOLING, faults={"matmul_raises": ["fp32"]}), dict(FAST_COOLING)]})
    import accelerator_handle
    import torch

    path = tmp_path / "thermal.json"
    path.write_text(json.dumps({"cycles_per_invocation": 2, "heat_max_s": 6, "cool_max_s": 12,
                                "inter_cycle_break_s": 2}))
    summary = tb.collect_thermal_summary(torch, accelerator_handle.get_accelerator_handle(), "vettrix", str(path))
    assert summary["config"]["sequential_execution"] is True
    assert summary["run_type"] == "standard" and summary["config_profile"] == "vettrix"
    failed, healthy = summary["per_gpu"]["0"], summary["per_gpu"]["1"]
    assert "illegal memory access" in failed["error"] and failed["cycles"] == []
    assert summary["worker_error_flag"] is True
    assert healthy["error"] is None and len(healthy["cycles"]) == 2
    assert healthy["aggregate"]["n_cycles_used"] == 2
    # Whole-degree sensor readings bias the fit; the order of magnitude must still be right.
    assert 0.45 < healthy["aggregate"]["k_cool"] < 1.8
    first, second = healthy["cycles"]
    assert second["heat_start_s"] >= first["cool_end_s"] + 2.0
    assert json.dumps(summary)  # serialisable as is


COOLING_CASES = [(k, fast) for fast in (0.0, 0.3) for k in (0.05, 0.02, 0.01, 0.005)]


def test_known_cooling_constants_through_the_whole_probe(sim, tmp_path):
    """One simulated GPU per case: one- and two-exponential cool-downs, whole-degree NVML readings, defaults."""
    gpus = [{"uuid": f"GPU-k{index}", "thermal": {"ambient_c": 27.0, "load_rise_c": 48.0, "k_per_s": k,
                                                  "fast_fraction": fast, "fast_k_per_s": 0.4}}
            for index, (k, fast) in enumerate(COOLING_CASES)]
    sim({"gpus": gpus})
    import accelerator_handle
    import torch

    path = tmp_path / "thermal.json"
    path.write_text(json.dumps({"cycles_per_invocation": 1}))
    summary = tb.collect_thermal_summary(torch, accelerator_handle.get_accelerator_handle(), None, str(path))
    for index, (k, fast) in enumerate(COOLING_CASES):
        gpu = summary["per_gpu"][str(index)]
        [cycle] = gpu["cycles"]
        label = f"k={k} fast={fast}: {cycle['k_cool_fit']}"
        assert cycle["k_cool"] == pytest.approx(k, rel=0.05), label
        assert cycle["t_amb_fit_c"] == pytest.approx(27.0, abs=1.0), label
        low, high = cycle["k_cool_ci"]
        assert low < cycle["k_cool"] < high and high - low < 0.1 * k, label
        assert gpu["aggregate"]["k_cool"] == pytest.approx(k, rel=0.05), label
        low, high = gpu["aggregate"]["k_cool_ci"]
        assert low < gpu["aggregate"]["k_cool"] < high
        assert cycle["low_r2_flag"] is False


def test_whole_degree_crossings_are_the_midpoints_of_each_change():
    times = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    temps = [60, 60, 59, 59, 57, 58]
    assert tb.whole_degree_crossings(times, temps) == ([1.5, 3.5, 4.5], [59.5, 58.0, 57.5])


def whole_degree_cooldown(k, seconds, ambient=30.0, gap=40.0, period=0.1):
    return [(i * period, float(round(ambient + gap * math.exp(-k * i * period)))) for i in range(int(seconds / period))]


@pytest.mark.parametrize("baseline", [None, 30.0])
def test_a_straight_cool_down_takes_its_ambient_from_the_baseline(baseline):
    # One degree every 2 s: a straight line has no curvature to place the ambient by.
    times = [0.1 * i for i in range(600)]
    temps = [float(70 - int(t / 2.0)) for t in times]
    fit = tb.fit_cooling(times, temps, 2.0, 5, baseline_c=baseline)
    if baseline is None:
        assert (fit["k"], fit["reason"]) == (None, "ambient_not_determined")
        return
    crossings_t, crossings_T = tb.whole_degree_crossings(times, temps)
    # The window starts at least cool_trim_s in, and possibly later (the start moves while k changes).
    assert fit["fit_start_s"] >= 2.0
    t = np.array([x for x in crossings_t if x >= fit["fit_start_s"]])
    level = np.array(crossings_T[len(crossings_t) - len(t):])
    assert fit["n_points"] == len(t) >= 5
    reference = stats.linregress(t - t[0], np.log(level - baseline))
    assert (fit["ambient_source"], fit["t_amb_fit_c"], fit["reason"]) == ("baseline", baseline, None)
    assert fit["k"] == pytest.approx(-reference.slope, rel=1e-9)
    assert fit["k_stderr"] == pytest.approx(reference.stderr, rel=1e-9)


def test_a_fit_that_cannot_place_its_ambient_gives_none_rather_than_a_guess():
    # The die's 14 °C drop, then 8.7 °C of heat-sink excess decaying at 0.005 /s: after the drop only five
    # degree crossings remain, and a three-parameter fit through them fits k anywhere in a wide range.
    times = [0.1 * i for i in range(1800)]
    temps = [float(round(30 + 14 * math.exp(-0.4 * t) + 8.7 * math.exp(-0.005 * t))) for t in times]
    fit = tb.fit_cooling(times, temps, 2.0, 5)
    assert (fit["k"], fit["reason"]) == (None, "ambient_not_determined")
    with_baseline = tb.fit_cooling(times, temps, 2.0, 5, baseline_c=30.0)
    assert with_baseline["ambient_source"] == "baseline"
    assert with_baseline["r_squared"] < CONFIG["fit_r2_threshold"]  # the cycle is flagged


def test_the_fitted_ambient_ignores_an_unfinished_cool_down():
    # Ended at 1.1 time constants, 13 °C above the ambient: the lowest reading is no ambient.
    series = whole_degree_cooldown(0.01, 110.0)
    fit = tb.fit_cooling([t for t, _ in series], [v for _, v in series], 2.0, 5)
    assert fit["ambient_source"] == "fitted"
    assert fit["t_amb_fit_c"] == pytest.approx(30.0, abs=0.5)
    assert fit["k"] == pytest.approx(0.01, rel=0.03)
    assert fit["k_ci"][0] < fit["k"] < fit["k_ci"][1]
