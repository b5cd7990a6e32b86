"""Thermal probe: heat -> cool cycles per GPU and a Newton-cooling fit.

Each cool-down is fitted with T = T_amb + b exp(-k t), the ambient a fitted
parameter (the lowest reading of a cool-down that has not finished is above
the ambient and would steepen the fit); the per-cycle cooling constants are
combined per GPU with an inverse-variance weighted mean in log space.  The analysis needs only NumPy, so it can run without a GPU.
Log lines go to standard error.
"""

import argparse
import json
import math
import os
import sys
import threading
import time

import numpy as np

_SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))
if _SCRIPT_DIR not in sys.path:
    sys.path.insert(0, _SCRIPT_DIR)

SPEC_VERSION = "thermal_integrated_v1"

DEFAULT_CONFIG = {
    "cycles_per_invocation": 3,
    "inter_cycle_break_s": 30,
    "heat_max_s": 120,
    "cool_max_s": 180,
    "smart_stop_window_s": 5,
    "smart_stop_window_fraction": 0.5,
    "sampling_rate_s": 0.1,
    "baseline_min_samples": 5,
    "matrix_size": 16384,
    "cool_trim_s": 2.0,
    "min_step_points_for_fit": 5,
    "glitch_dt_threshold_c_per_s": 15.0,
    "fit_r2_threshold": 0.9,
    "cross_cycle_cv_threshold_pct": 30.0,
    "t_amb_max_spread_c": 3,
    "sequential_execution": False,
}

CONFIG_PROFILES = {
    "ci_short": {
        "cycles_per_invocation": 1,
        "heat_max_s": 5,
        "cool_max_s": 8,
        "inter_cycle_break_s": 1,
        "baseline_min_samples": 2,
    },
    "vettrix": {"sequential_execution": True},
}

RUN_TYPES = {"ci_short": "test"}

# Keys whose values must be whole numbers of at least this value.
_COUNT_KEYS = {"cycles_per_invocation": 0, "baseline_min_samples": 0, "matrix_size": 1, "min_step_points_for_fit": 0}
_POSITIVE_KEYS = {"sampling_rate_s"}


def log(message):
    try:
        sys.stderr.write(f"{message}\n")
        sys.stderr.flush()
    except Exception:
        pass


def _validate_config(config):
    for key, default in DEFAULT_CONFIG.items():
        value = config[key]
        if isinstance(default, bool):
            if not isinstance(value, bool):
                raise ValueError(f"thermal config {key!r} must be true or false, got {value!r}")
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise ValueError(f"thermal config {key!r} must be a number, got {value!r}")
        if key in _COUNT_KEYS and (int(value) != value or value < _COUNT_KEYS[key]):
            raise ValueError(f"thermal config {key!r} must be a whole number >= {_COUNT_KEYS[key]}, got {value!r}")
        if key in _POSITIVE_KEYS and value <= 0:
            raise ValueError(f"thermal config {key!r} must be positive, got {value!r}")
        if value < 0:
            raise ValueError(f"thermal config {key!r} must not be negative, got {value!r}")
    for key in _COUNT_KEYS:
        config[key] = int(config[key])


def load_config(path=None, preset=None):
    """Defaults, then members of the JSON file at `path` (keys starting with "_" skipped), then the preset."""
    config = dict(DEFAULT_CONFIG)
    if path:
        with open(path, "r", encoding="utf-8") as handle:
            overrides = json.load(handle)
        if not isinstance(overrides, dict):
            raise ValueError(f"thermal config file {path} must hold a JSON object")
        for key, value in overrides.items():
            if not str(key).startswith("_"):
                config[key] = value
    if preset:
        config.update(CONFIG_PROFILES.get(preset, {}))
    _validate_config(config)
    return config


def _finite(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _clean_series(times, temps):
    pairs = [(float(t), float(v)) for t, v in zip(times, temps) if _finite(t) and _finite(v)]
    return [p[0] for p in pairs], [p[1] for p in pairs]


def filter_implausible_dt(times, temps, direction, threshold=15.0):
    """Drop samples whose slope to the previous input sample runs against the phase.

    Returns (kept times, kept temperatures, number dropped).
    """
    if not times:
        return [], [], 0
    kept_t, kept_T = [times[0]], [temps[0]]
    dropped = 0
    for i in range(1, len(times)):
        dt = times[i] - times[i - 1]
        if not dt > 0:
            dropped += 1
            continue
        slope = (temps[i] - temps[i - 1]) / dt
        if direction == "heating":
            bad = slope < -threshold
        elif direction == "cooldown":
            bad = slope > threshold
        else:
            bad = abs(slope) > threshold
        if bad or not math.isfinite(slope):
            dropped += 1
            continue
        kept_t.append(times[i])
        kept_T.append(temps[i])
    return kept_t, kept_T, dropped


def extract_step_points(times, temps, direction=-1):
    """Keep the first sample, then each one whose integer temperature moved past the last kept one."""
    if not times:
        return [], []
    kept_t, kept_T = [times[0]], [temps[0]]
    for t, temp in zip(times[1:], temps[1:]):
        last = int(kept_T[-1])
        current = int(temp)
        if (direction < 0 and current < last) or (direction > 0 and current > last):
            kept_t.append(t)
            kept_T.append(temp)
    return kept_t, kept_T


def _null_fit(reason):
    return {"k": None, "k_stderr": None, "r_squared": None, "intercept": None, "n_points": 0, "reason": reason}


def _ols_log_linear_fit(t, y):
    """Least-squares line through (t, y); None when underdetermined."""
    t = np.asarray(t, dtype=float)
    y = np.asarray(y, dtype=float)
    n = len(t)
    if n < 3:
        return None
    t_mean = t.mean()
    y_mean = y.mean()
    sxx = float(((t - t_mean) ** 2).sum())
    sxy = float(((t - t_mean) * (y - y_mean)).sum())
    syy = float(((y - y_mean) ** 2).sum())
    if not sxx > 0:
        return None
    slope = sxy / sxx
    intercept = float(y_mean - slope * t_mean)
    ss_res = max(0.0, syy - slope * sxy)
    r_squared = 1.0 - ss_res / syy if syy != 0 else 0.0
    stderr = math.sqrt((ss_res / (n - 2)) / sxx)
    return {"slope": slope, "intercept": intercept, "r_squared": r_squared, "stderr": stderr,
            "sxx": sxx, "sxy": sxy, "syy": syy}


def fit_k_cool(times, temps, t_amb, cool_trim_s=2.0, min_points=5):
    """Newton cooling constant of one cool-down series against the ambient `t_amb`."""
    times, temps = _clean_series(times, temps)
    if len(times) < 2 or not _finite(t_amb):
        return _null_fit("too_few_samples")
    start = times[0]
    times = [t - start for t in times]
    for i, temp in enumerate(temps):
        if temp <= t_amb:
            times, temps = times[: i + 1], temps[: i + 1]
            break
    trimmed = [(t, v) for t, v in zip(times, temps) if t >= cool_trim_s]
    if len(trimmed) < 2:
        return _null_fit("trim_left_too_few_points")
    step_t, step_T = extract_step_points([p[0] for p in trimmed], [p[1] for p in trimmed], -1)
    if len(step_t) < 2:
        return _null_fit("too_few_step_transitions")
    step_t, step_T = step_t[1:], step_T[1:]
    origin = step_t[0]
    t = np.asarray([v - origin for v in step_t], dtype=float)
    gap = np.asarray(step_T, dtype=float) - t_amb
    mask = gap > 0
    usable = int(mask.sum())
    if usable < min_points:
        return _null_fit(f"only_{usable}_usable_points_below_min_{min_points}")
    line = _ols_log_linear_fit(t[mask], np.log(gap[mask]))
    if line is None:
        return _null_fit("fit_underdetermined")
    return {
        "k": -line["slope"],
        "k_stderr": line["stderr"],
        "r_squared": line["r_squared"],
        "intercept": line["intercept"],
        "n_points": usable,
        "reason": None,
        "_sums": (line["sxx"], line["sxy"], line["syy"]),
    }


def _t_quantile_975(dof):
    """Two-sided 95 % quantile of Student's t with `dof` degrees of freedom (Cornish-Fisher expansion)."""
    z = 1.959963984540054
    if dof <= 0:
        return math.inf
    if dof == 1:
        return 12.706204736174707
    if dof == 2:
        return 4.302652729749464
    nu = float(dof)
    return (z + (z ** 3 + z) / (4 * nu) + (5 * z ** 5 + 16 * z ** 3 + 3 * z) / (96 * nu ** 2)
            + (3 * z ** 7 + 19 * z ** 5 + 17 * z ** 3 - 15 * z) / (384 * nu ** 3))


def whole_degree_crossings(times, temps):
    """(time, level) points where a whole-degree reading changes.

    A sensor that reports whole degrees changes its reading when the true
    temperature passes a fixed threshold between the two readings, so the
    midpoint in time and in value of each change is an unbiased point of the
    curve up to one constant offset (rounding or truncation), which a fitted
    ambient absorbs.  Long runs of the same reading carry no information
    about where inside the degree the temperature is, and are not points.
    """
    kept_t, kept_T = [], []
    for i in range(1, len(times)):
        if temps[i] != temps[i - 1]:
            kept_t.append(0.5 * (times[i] + times[i - 1]))
            kept_T.append(0.5 * (temps[i] + temps[i - 1]))
    return kept_t, kept_T


def _exponential_at(t, y, k):
    """Least-squares ambient and amplitude of y = a + b exp(-k t) for a fixed k, and the squared error."""
    decay = np.exp(-k * t)
    design = np.column_stack([np.ones_like(t), decay])
    coef, _, rank, _ = np.linalg.lstsq(design, y, rcond=None)
    if rank < 2:
        return None
    residual = y - design @ coef
    return float(coef[0]), float(coef[1]), float(residual @ residual)


def fit_exponential(t, y):
    """Three-parameter Newton fit y = a + b exp(-k t): (a, b, k, k standard error, R², n) or a reason.

    Variable projection: for each k the ambient a and amplitude b follow by
    linear least squares, and k is the minimiser of the remaining squared
    error (log-spaced scan, then golden-section refinement).  A minimum at
    the edge of the scan means the series does not pin the ambient down.
    """
    t = np.asarray(t, dtype=float)
    y = np.asarray(y, dtype=float)
    n = len(t)
    if n < 4:
        return "fit_underdetermined"
    t = t - t[0]
    span = float(t[-1])
    if not span > 0 or not float(np.ptp(y)) > 0:
        return "fit_underdetermined"
    grid = np.exp(np.linspace(math.log(0.05 / span), math.log(200.0 / span), 161))
    errors = []
    for k in grid:
        solved = _exponential_at(t, y, k)
        errors.append(math.inf if solved is None else solved[2])
    best = int(np.argmin(errors))
    if not math.isfinite(errors[best]):
        return "fit_underdetermined"
    if best == 0 or best == len(grid) - 1:
        return "ambient_not_determined"
    lo, hi = math.log(grid[best - 1]), math.log(grid[best + 1])
    ratio = (math.sqrt(5.0) - 1) / 2

    def error_at(log_k):
        solved = _exponential_at(t, y, math.exp(log_k))
        return math.inf if solved is None else solved[2]

    x1, x2 = hi - ratio * (hi - lo), lo + ratio * (hi - lo)
    f1, f2 = error_at(x1), error_at(x2)
    for _ in range(80):
        if f1 <= f2:
            hi, x2, f2 = x2, x1, f1
            x1 = hi - ratio * (hi - lo)
            f1 = error_at(x1)
        else:
            lo, x1, f1 = x1, x2, f2
            x2 = lo + ratio * (hi - lo)
            f2 = error_at(x2)
    k = math.exp(0.5 * (lo + hi))
    a, b, sse = _exponential_at(t, y, k)
    if not b > 0 or not k > 0:
        return "not_cooling"
    decay = np.exp(-k * t)
    jacobian = np.column_stack([np.ones_like(t), decay, -b * t * decay])
    dof = n - 3
    sigma2 = sse / dof
    try:
        covariance = np.linalg.inv(jacobian.T @ jacobian) * sigma2
    except np.linalg.LinAlgError:
        return "fit_underdetermined"
    variance = float(covariance[2, 2])
    stderr = math.sqrt(variance) if variance > 0 else 0.0
    ambient_variance = float(covariance[0, 0])
    sst = float(((y - y.mean()) ** 2).sum())
    return {"ambient": a, "amplitude": b, "k": k, "stderr": stderr, "dof": dof,
            "ambient_stderr": math.sqrt(ambient_variance) if ambient_variance > 0 else 0.0,
            "r_squared": 1.0 - sse / sst if sst > 0 else 0.0, "n": n}


def _log_sums(t, y, ambient, k):
    """Sxx, Sxy, Syy of (t, ln(y - ambient)) over the points above the ambient, for the common-slope R²."""
    gap = np.asarray(y, dtype=float) - ambient
    mask = gap > 0
    if int(mask.sum()) < 3:
        return None
    tt = np.asarray(t, dtype=float)[mask]
    ly = np.log(gap[mask])
    tm, ym = tt.mean(), ly.mean()
    return (float(((tt - tm) ** 2).sum()), float(((tt - tm) * (ly - ym)).sum()), float(((ly - ym) ** 2).sum()))


# Widest 95 % intervals of a fitted ambient (°C) and of k (relative) that still count as determined.
AMBIENT_CI_LIMIT_C = 1.0
K_RELATIVE_CI_LIMIT = 0.25


def fit_cooling(times, temps, cool_trim_s=2.0, min_points=5, settle_tolerance=0.02, baseline_c=None):
    """Newton cooling constant of one cool-down with the ambient as a fitted parameter.

    Whole-degree series are reduced to their crossing points.  The fit starts
    `cool_trim_s` into the cool-down and then moves its start later, a quarter
    of the fitted time constant at a time, while that still changes k by more
    than `settle_tolerance`: the fast first drop of the die towards its heat
    sink decays long before the heat sink's own cooling and would otherwise
    steepen the fit (each step is at least a tenth of the remaining series).
    When the series cannot determine its ambient (it covers too little of the
    decay), `baseline_c`, the idle temperature before the heating, serves as
    the ambient of a log-linear fit instead.
    """
    times, temps = _clean_series(times, temps)
    if len(times) < 2:
        return _null_fit("too_few_samples")
    start = times[0]
    times = [t - start for t in times]
    whole = all(float(v).is_integer() for v in temps)
    if whole:
        points_t, points_T = whole_degree_crossings(times, temps)
    else:
        points_t, points_T = times, temps
    pairs = [(t, v) for t, v in zip(points_t, points_T) if t >= cool_trim_s]
    needed = max(int(min_points), 4)
    if len(pairs) < needed:
        return _null_fit(f"only_{len(pairs)}_usable_points_below_min_{needed}")
    t_all = np.asarray([p[0] for p in pairs], dtype=float)
    y_all = np.asarray([p[1] for p in pairs], dtype=float)

    def window(begin):
        mask = t_all >= begin
        if int(mask.sum()) < needed:
            return None
        return t_all[mask], y_all[mask]

    begin = float(t_all[0])
    end = float(t_all[-1])
    chosen = window(begin)
    fit = fit_exponential(*chosen)
    for _ in range(12):
        if isinstance(fit, str):
            break
        # A step of a quarter time constant, but never less than a tenth of what is left: a fit
        # steepened by the fast mode would otherwise take steps too short to see it fade.
        step = max(0.25 / fit["k"], 0.1 * (end - begin))
        later = window(begin + step)
        if later is None:
            break
        later_fit = fit_exponential(*later)
        if isinstance(later_fit, str):
            break
        settled = abs(later_fit["k"] - fit["k"]) <= settle_tolerance * later_fit["k"]
        begin, chosen, fit = begin + step, later, later_fit
        if settled:
            break
    if not isinstance(fit, str):
        quantile = _t_quantile_975(fit["dof"])
        if (quantile * fit["ambient_stderr"] > AMBIENT_CI_LIMIT_C
                or quantile * fit["stderr"] > K_RELATIVE_CI_LIMIT * fit["k"]):
            fit = "ambient_not_determined"  # a few points along a gentle curve fit many (ambient, k) pairs
    t_fit, y_fit = chosen
    origin = float(t_fit[0])
    if isinstance(fit, str):
        if fit == "ambient_not_determined" and _finite(baseline_c):
            return _fit_against_baseline(t_all, y_all, float(baseline_c), needed, settle_tolerance)
        return _null_fit(fit)
    ambient, k, stderr = fit["ambient"], fit["k"], fit["stderr"]
    half = _t_quantile_975(fit["dof"]) * stderr
    return {
        "k": k,
        "k_stderr": stderr,
        "r_squared": fit["r_squared"],
        "intercept": math.log(fit["amplitude"]),
        "n_points": fit["n"],
        "reason": None,
        "k_ci": [max(0.0, k - half), k + half],
        "t_amb_fit_c": ambient,
        "ambient_source": "fitted",
        "fit_start_s": origin,
        "_sums": _log_sums(t_fit - origin, y_fit, ambient, k),
    }


def _log_linear_against(t, y, ambient, needed):
    """Log-linear fit of the points above `ambient` (times shifted to start at 0), or None."""
    gap = y - ambient
    mask = gap > 0
    if int(mask.sum()) < needed:
        return None
    tt = t[mask]
    line = _ols_log_linear_fit(tt - tt[0], np.log(gap[mask]))
    if line is None or not -line["slope"] > 0:
        return None
    line["n"] = int(mask.sum())
    line["start"] = float(tt[0])
    return line


def _fit_against_baseline(t_all, y_all, baseline_c, needed, settle_tolerance):
    """Cooling constant against the idle baseline, the fit window moved later as in `fit_cooling`."""
    begin, end = float(t_all[0]), float(t_all[-1])
    line = _log_linear_against(t_all, y_all, baseline_c, needed)
    for _ in range(12):
        if line is None:
            break
        step = max(0.25 / -line["slope"], 0.1 * (end - begin))
        mask = t_all >= begin + step
        later = _log_linear_against(t_all[mask], y_all[mask], baseline_c, needed)
        if later is None:
            break
        settled = abs(later["slope"] - line["slope"]) <= settle_tolerance * -later["slope"]
        begin, line = begin + step, later
        if settled:
            break
    if line is None:
        return _null_fit("ambient_not_determined")
    k = -line["slope"]
    half = _t_quantile_975(line["n"] - 2) * line["stderr"]
    return {
        "k": k,
        "k_stderr": line["stderr"],
        "r_squared": line["r_squared"],
        "intercept": line["intercept"],
        "n_points": line["n"],
        "reason": None,
        "k_ci": [max(0.0, k - half), k + half],
        "t_amb_fit_c": baseline_c,
        "ambient_source": "baseline",
        "fit_start_s": line["start"],
        "_sums": (line["sxx"], line["sxy"], line["syy"]),
    }


def public_fit(fit):
    return {key: value for key, value in fit.items() if not key.startswith("_")}


def analyze_cycle(cycle, heating, cooldown, config, baseline_c=None):
    """One cycle object from its record and its (elapsed, temperature) samples per phase.

    `baseline_c` is the idle temperature just before the heating, used as the
    ambient only when the cool-down itself cannot determine one.
    """
    threshold = config["glitch_dt_threshold_c_per_s"]
    heat_t, heat_T = _clean_series([s[0] for s in heating], [s[1] for s in heating])
    cool_t, cool_T = _clean_series([s[0] for s in cooldown], [s[1] for s in cooldown])
    result = dict(cycle)
    result["duration_heat_s"] = _round_or_none(_difference(cycle.get("heat_end_s"), cycle.get("heat_start_s")), 4)
    result["duration_cool_s"] = _round_or_none(_difference(cycle.get("cool_end_s"), cycle.get("cool_start_s")), 4)
    if not heat_t or not cool_t:
        reason = "no_cooldown_samples" if not cool_t else "no_heating_samples"
        result.update({
            "T_start": None, "T_max": None, "T_end": None, "T_amb": None,
            "k_cool": None, "k_cool_ci": None, "t_amb_fit_c": None, "k_cool_fit": _null_fit(reason),
            "low_r2_flag": False,
            "fit_r2_threshold": config["fit_r2_threshold"],
            "n_glitches_dropped": {"heating": 0, "cooldown": 0},
        })
        return result
    t_amb = int(min(cool_T))
    result.update({
        "T_start": int(heat_T[0]),
        "T_max": int(max(heat_T)),
        "T_end": int(cool_T[-1]),
        "T_amb": t_amb,
    })
    _, _, heat_dropped = filter_implausible_dt(heat_t, heat_T, "heating", threshold)
    cool_t, cool_T, cool_dropped = filter_implausible_dt(cool_t, cool_T, "cooldown", threshold)
    fit = fit_cooling(cool_t, cool_T, config["cool_trim_s"], config["min_step_points_for_fit"],
                      baseline_c=baseline_c)
    r_squared = fit["r_squared"]
    result.update({
        "k_cool": fit["k"],
        "k_cool_ci": fit.get("k_ci"),
        "t_amb_fit_c": _round_or_none(fit.get("t_amb_fit_c"), 2),
        "k_cool_fit": fit,
        "low_r2_flag": r_squared is not None and r_squared < config["fit_r2_threshold"],
        "fit_r2_threshold": config["fit_r2_threshold"],
        "n_glitches_dropped": {"heating": heat_dropped, "cooldown": cool_dropped},
    })
    return result


def _difference(a, b):
    if not _finite(a) or not _finite(b):
        return None
    return a - b


def _round_or_none(value, digits):
    return None if value is None else round(value, digits)


def aggregate_k_cool_inverse_variance(cycles):
    """Inverse-variance weighted mean of the per-cycle k values in log space."""
    eligible = []
    for position, cycle in enumerate(cycles):
        k = cycle.get("k_cool")
        fit = cycle.get("k_cool_fit") or {}
        se = fit.get("k_stderr")
        if _finite(k) and k > 0 and _finite(se) and se > 0:
            eligible.append((position, k, se, fit.get("_sums")))
    if not eligible:
        return {"k_cool": None, "k_cool_log_se": None, "r2": None, "n_cycles_used": 0, "cycles_included": [],
                "method": "inverse_variance_logspace", "reason": "no_eligible_cycles", "k_cool_ci": None}
    weights = [(k / se) ** 2 for _, k, se, _ in eligible]
    total = sum(weights)
    log_k = sum(w * math.log(k) for w, (_, k, _, _) in zip(weights, eligible)) / total
    k_agg = math.exp(log_k)
    log_se = math.sqrt(1.0 / total)
    r2 = None
    if all(sums is not None for *_, sums in eligible):
        slope = -k_agg
        syy_total = sum(s[2] for *_, s in eligible)
        if syy_total != 0:
            residual = sum(s[2] - 2 * slope * s[1] + slope * slope * s[0] for *_, s in eligible)
            r2 = min(1.0, 1.0 - residual / syy_total)
    return {"k_cool": k_agg, "k_cool_log_se": log_se, "r2": r2, "n_cycles_used": len(eligible),
            "cycles_included": [position for position, *_ in eligible], "method": "inverse_variance_logspace",
            "reason": None,
            "k_cool_ci": [math.exp(log_k - 1.959963984540054 * log_se), math.exp(log_k + 1.959963984540054 * log_se)]}


def compute_guard_rails(cycles, config):
    """Warnings about cycles that disagree or an ambient that creeps; never changes the aggregate."""
    ks = [c.get("k_cool") for c in cycles if _finite(c.get("k_cool"))]
    cv = None
    if len(ks) >= 2:
        mean = sum(ks) / len(ks)
        if mean != 0:
            variance = sum((k - mean) ** 2 for k in ks) / (len(ks) - 1)
            cv = 100.0 * math.sqrt(variance) / mean
    cv_threshold = config["cross_cycle_cv_threshold_pct"]
    t_ambs = [c.get("T_amb") for c in cycles]
    numeric = [t for t in t_ambs if _finite(t)]
    spread = max(numeric) - min(numeric) if len(numeric) >= 2 else None
    spread_limit = config["t_amb_max_spread_c"]
    return {
        "cross_cycle_k_cv_pct": cv,
        "cross_cycle_cv_threshold_pct": cv_threshold,
        "cross_cycle_disagreement_flag": cv is not None and cv > cv_threshold,
        "t_amb_per_cycle_c": t_ambs,
        "t_amb_spread_c": spread,
        "t_amb_max_spread_c": spread_limit,
        "t_amb_creep_flag": spread is not None and spread > spread_limit,
    }


def tag_samples(samples, cycles):
    """(phase, cycle index) for each sample: "heating", "cooldown" or "break"."""
    tags = []
    for sample in samples:
        elapsed = sample.get("elapsed_s")
        tag = ("break", None)
        if _finite(elapsed):
            for cycle in cycles:
                index = cycle.get("cycle_index")
                if cycle["heat_start_s"] <= elapsed < cycle["heat_end_s"]:
                    tag = ("heating", index)
                    break
                if cycle["cool_start_s"] <= elapsed < cycle["cool_end_s"]:
                    tag = ("cooldown", index)
                    break
        tags.append(tag)
    return tags


BASELINE_WINDOW_S = 5.0


def _pre_heat_baseline(samples, heat_start):
    """Median reading of the idle seconds just before a heating phase, or None."""
    temps = [s["temp_c"] for s in samples
             if _finite(s.get("elapsed_s")) and _finite(s.get("temp_c"))
             and heat_start - BASELINE_WINDOW_S <= s["elapsed_s"] < heat_start]
    return float(np.median(temps)) if temps else None


def analyze_gpu(samples, cycles, config):
    """Cycle objects, aggregate and guard rails of one GPU."""
    tags = tag_samples(samples, cycles)
    analysed = []
    for cycle in cycles:
        index = cycle.get("cycle_index")
        heating = [(s["elapsed_s"], s["temp_c"]) for s, tag in zip(samples, tags) if tag == ("heating", index)]
        cooldown = [(s["elapsed_s"], s["temp_c"]) for s, tag in zip(samples, tags) if tag == ("cooldown", index)]
        baseline = _pre_heat_baseline(samples, cycle["heat_start_s"]) if _finite(cycle.get("heat_start_s")) else None
        analysed.append(analyze_cycle(cycle, heating, cooldown, config, baseline))
    aggregate = aggregate_k_cool_inverse_variance(analysed)
    guard_rails = compute_guard_rails(analysed, config)
    for cycle in analysed:
        cycle["k_cool_fit"] = public_fit(cycle["k_cool_fit"])
    return analysed, aggregate, guard_rails


class _Worker(threading.Thread):
    """Drives the heat -> cool cycles of one GPU."""

    def __init__(self, torch, gpu_index, sampler, config, t0):
        super().__init__(daemon=True, name=f"thermal-gpu{gpu_index}")
        self.torch = torch
        self.gpu_index = gpu_index
        self.sampler = sampler
        self.config = config
        self.t0 = t0
        self.cycles = []
        self.error = None

    def _since_t0(self):
        return time.monotonic() - self.t0

    def _heat(self):
        torch = self.torch
        size = self.config["matrix_size"]
        window = self.config["smart_stop_window_s"]
        device = f"cuda:{self.gpu_index}"
        a = b = c = None
        try:
            a = torch.rand(size, size, device=device, dtype=torch.float32)
            b = torch.rand(size, size, device=device, dtype=torch.float32)
            c = torch.empty(size, size, device=device, dtype=torch.float32)
            fraction = self.config["smart_stop_window_fraction"]
            started = time.monotonic()
            deadline = started + self.config["heat_max_s"]
            iterations = 0
            peak = None
            last_rise = time.monotonic()
            smart_stopped = False
            while time.monotonic() < deadline:
                torch.matmul(a, b, out=c)
                torch.cuda.synchronize(self.gpu_index)
                iterations += 1
                temp = self.sampler.latest_temperature()
                now = time.monotonic()
                if temp is not None:
                    if peak is None or temp > peak:
                        peak = temp
                        last_rise = now
                    elif now - last_rise > max(window, fraction * (now - started)):
                        # Flat for a good part of the heating so far: whole-degree readings
                        # of a slow rise step rarely, so a fixed window alone stops too early.
                        smart_stopped = True
                        break
            return iterations, self._since_t0(), peak, smart_stopped
        finally:
            del a, b, c
            try:
                torch.cuda.empty_cache()
            except Exception:
                pass

    def _cool(self):
        deadline = time.monotonic() + self.config["cool_max_s"]
        lowest = None
        while True:
            temp = self.sampler.latest_temperature()
            if temp is not None and (lowest is None or temp < lowest):
                lowest = temp
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            time.sleep(min(0.05, remaining))
        return self._since_t0(), lowest

    def run(self):
        cycles = self.config["cycles_per_invocation"]
        try:
            self.torch.cuda.set_device(self.gpu_index)
            for index in range(cycles):
                heat_start = self._since_t0()
                iterations, heat_end, peak, smart = self._heat()
                cool_start = heat_end
                cool_end, lowest = self._cool()
                self.cycles.append({
                    "cycle_index": index,
                    "heat_start_s": round(heat_start, 4),
                    "heat_end_s": round(heat_end, 4),
                    "cool_start_s": round(cool_start, 4),
                    "cool_end_s": round(cool_end, 4),
                    "heat_smart_stopped": smart,
                    "peak_temp_runtime_c": peak,
                    "cool_stab_temp_runtime_c": lowest,
                    "matmul_iters": iterations,
                })
                log(f"  gpu{self.gpu_index} c{index}: heat {heat_end - heat_start:.1f}s "
                    f"(ss={smart} peak={peak}) cool {cool_end - cool_start:.1f}s "
                    f"(min={lowest})")
                if index < cycles - 1:
                    time.sleep(self.config["inter_cycle_break_s"])
        except Exception as e:
            self.error = str(e)
            log(f"  gpu{self.gpu_index} ERROR: {e}")


def _attempt(read):
    try:
        return read()
    except Exception:
        return None


def _baseline_temperature(samples, count):
    temps = [s["temp_c"] for s in samples[:count] if _finite(s.get("temp_c"))]
    if not temps:
        return None
    return int(float(np.median(temps)))


def run_probe(torch, handle, config):
    from accelerator_monitoring import Sampler

    count = torch.cuda.device_count()
    if count == 0:
        raise RuntimeError("no CUDA-visible GPUs")
    log(f"detected {count} GPU(s); cycles={config['cycles_per_invocation']} "
        f"heat_cap={config['heat_max_s']}s cool={config['cool_max_s']}s")
    facts = []
    for i in range(count):
        clocks = _attempt(lambda: handle.get_clocks(i))
        facts.append({
            "gpu_index": i,
            "gpu_name": _attempt(lambda: torch.cuda.get_device_name(i)),
            "gpu_uuid": _attempt(lambda: handle.get_device_id(i)),
            "max_clock_mhz": _attempt(lambda: clocks["compute"]["max_mhz"]),
        })
    period = config["sampling_rate_s"]
    baseline_min = config["baseline_min_samples"]
    t0 = time.monotonic()
    samplers = [Sampler(handle, i, period, t0) for i in range(count)]
    for sampler in samplers:
        sampler.start()
    workers = []
    try:
        deadline = time.monotonic() + baseline_min * period + 2
        while any(len(s.samples) < baseline_min for s in samplers):
            if time.monotonic() >= deadline:
                log(f"baseline wait timed out; proceeding with fewer than {baseline_min} samples")
                break
            time.sleep(period)
        baseline_temps = [_baseline_temperature(list(s.samples), baseline_min) for s in samplers]
        log(f"idle baseline temps: {baseline_temps}")

        workers = [_Worker(torch, i, samplers[i], config, t0) for i in range(count)]
        if config["sequential_execution"]:
            log(f"launching {count} worker(s) sequentially (one GPU at a time)")
            for worker in workers:
                worker.start()
                worker.join()
        else:
            log(f"launching {count} worker(s) in parallel (no cycle barrier)")
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
        time.sleep(max(5 * period, 0.5))
    finally:
        for sampler in samplers:
            sampler.stop()
        for sampler in samplers:
            sampler.join(timeout=2)

    per_gpu = {}
    for i in range(count):
        samples = list(samplers[i].samples)
        worker = workers[i]
        cycles, aggregate, guard_rails = analyze_gpu(samples, list(worker.cycles), config)
        t_max = [c["T_max"] for c in cycles if _finite(c.get("T_max"))]
        result = dict(facts[i])
        result.update({
            "n_raw_samples": len(samples),
            "baseline_temp_c": baseline_temps[i],
            "t_max_c": max(t_max) if t_max else None,
            "cycles": cycles,
            "aggregate": aggregate,
            "guard_rails": guard_rails,
            "has_low_r2_cycle": any(c["low_r2_flag"] for c in cycles),
            "error": worker.error,
        })
        per_gpu[str(i)] = result
    return {
        "n_gpus": count,
        "per_gpu": per_gpu,
        "has_low_r2_cycle": any(r["has_low_r2_cycle"] for r in per_gpu.values()),
        "worker_error_flag": any(r["error"] is not None for r in per_gpu.values()),
    }


def _vendor(torch):
    return "amd" if getattr(torch.version, "hip", None) else "nvidia"


def collect_thermal_summary(torch, handle, preset=None, config_path=None):
    config = load_config(config_path, preset)
    vendor = _vendor(torch)
    log(f"thermal_benchmark: vendor={vendor} visible_gpus={torch.cuda.device_count()}")
    probe = run_probe(torch, handle, config)
    return {
        "benchmark_type": "thermal_benchmark",
        "spec_version": SPEC_VERSION,
        "data_available": True,
        "run_type": RUN_TYPES.get(preset, "standard"),
        "config_profile": preset or "standard",
        "n_gpus": probe["n_gpus"],
        "driver": {"vendor": vendor, "cuda_version": getattr(torch.version, "cuda", None) or None},
        "per_gpu": probe["per_gpu"],
        "has_low_r2_cycle": probe["has_low_r2_cycle"],
        "worker_error_flag": probe["worker_error_flag"],
        "config": {key: config[key] for key in DEFAULT_CONFIG},
    }


def main(argv=None):
    """Manual runs only; the agent goes through benchmark.py --thermal-only."""
    from accelerator_handle import get_accelerator_handle, install_warning_format, shutdown_accelerator_handle

    install_warning_format()
    parser = argparse.ArgumentParser(description="Kestrun thermal benchmark.")
    parser.add_argument("--config", default=None, help="JSON file overriding the default configuration.")
    parser.add_argument("--benchmark-preset", default=None, help="Named preset (e.g. ci_short, vettrix).")
    args = parser.parse_args(argv)
    import torch

    handle = get_accelerator_handle()
    try:
        summary = collect_thermal_summary(torch, handle, args.benchmark_preset, args.config)
    finally:
        shutdown_accelerator_handle()
    from benchmark import json_ready

    print(json.dumps(json_ready(summary, str), indent=2, allow_nan=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
