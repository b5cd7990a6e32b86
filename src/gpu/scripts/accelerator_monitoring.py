"""Realtime GPU monitor.

Samples every visible GPU every half second until SIGTERM or SIGINT, flags
abnormal and warning events, and prints one compact JSON document on standard
output.  Also provides the per-GPU `Sampler` thread of the thermal benchmark.
"""

import collections
import datetime
import json
import os
import signal
import sys
import threading
import time

_SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))
if _SCRIPT_DIR not in sys.path:
    sys.path.insert(0, _SCRIPT_DIR)

from accelerator_handle import (  # noqa: E402
    emit_document,
    get_accelerator_handle,
    install_warning_format,
    safe_round,
)

SAMPLE_PERIOD_S = 0.5
IDLE_UTIL_THRESHOLD_PERCENT = 90.0
POWER_LIMIT_TOLERANCE_FRACTION = 0.02
POWER_DROP_THRESHOLD_FRACTION = 0.5
CLOCK_DROP_ROLLING_WINDOW_SAMPLES = 10
CLOCK_DROP_THRESHOLD_FRACTION = 0.5
ABNORMAL_THROTTLE_REASONS = frozenset(
    {"HW Slowdown", "HW Thermal Slowdown", "HW Power Brake Slowdown", "SW Thermal Slowdown"}
)

_stop_requested = False


def _request_stop(signum, frame):
    global _stop_requested
    _stop_requested = True


def install_stop_handlers():
    """SIGTERM and SIGINT only raise the stop flag (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        return
    signal.signal(signal.SIGTERM, _request_stop)
    signal.signal(signal.SIGINT, _request_stop)


def clean(value):
    """A reading that is None, negative or not a number counts as missing."""
    if value is None or isinstance(value, bool):
        return None
    if not isinstance(value, (int, float)):
        return None
    if value != value or value < 0:
        return None
    return value


def _utc_now_text():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def _make_event(gpu_index, benchmark_time_ms, event_type, event_value, event_threshold, description, duration_ms=None):
    event = {
        "gpu_index": gpu_index,
        "benchmark_time_ms": benchmark_time_ms,
        "wall_time": _utc_now_text(),
        "event_type": event_type,
        "event_value": event_value,
        "event_threshold": event_threshold,
        "description": description,
    }
    if duration_ms is not None:
        event["duration_ms"] = duration_ms
    return event


def _under_load(core_util):
    return isinstance(core_util, (int, float)) and core_util >= IDLE_UTIL_THRESHOLD_PERCENT


def check_warning_events(gpu_index, benchmark_time_ms, power, power_limit, core_util, performance_state,
                         core_clock, clock_history):
    """Warning events of one sample.

    `power`, `power_limit` and `core_clock` are cleaned readings; `core_util` is
    the raw utilisation reading; `clock_history` holds the previous in-load clocks.
    """
    events = []
    loaded = _under_load(core_util)
    # A limit of 0 W means the GPU reports none; comparing against it would flag every sample.
    if power is not None and power_limit is not None and power_limit > 0:
        threshold = power_limit * (1 + POWER_LIMIT_TOLERANCE_FRACTION)
        if power > threshold:
            events.append(_make_event(
                gpu_index, benchmark_time_ms, "Power Limit Exceeded", round(power, 2), round(threshold, 2),
                f"Power limit exceeded ({power:.2f}W > {threshold:.2f}W, "
                f"{POWER_LIMIT_TOLERANCE_FRACTION:.0%} tolerance over {power_limit:.2f}W limit)",
            ))
    if power is not None and power_limit is not None and power_limit > 0 and loaded:
        threshold = power_limit * POWER_DROP_THRESHOLD_FRACTION
        if power < threshold:
            events.append(_make_event(
                gpu_index, benchmark_time_ms, "Power Drop", round(power, 2), round(threshold, 2),
                f"Unexpected power drop ({power:.2f}W < {POWER_DROP_THRESHOLD_FRACTION:.0%} of "
                f"{power_limit:.2f}W limit, under {core_util:.0f}% load)",
            ))
    if loaded and performance_state is not None and performance_state not in ("P0", "AMDSMI_DEV_PERF_LEVEL_AUTO"):
        events.append(_make_event(
            gpu_index, benchmark_time_ms, "Unexpected Performance State", performance_state, "",
            f"Unexpected performance state: {performance_state}",
        ))
    if core_clock is not None and loaded and len(clock_history) >= CLOCK_DROP_ROLLING_WINDOW_SAMPLES:
        recent = list(clock_history)[-CLOCK_DROP_ROLLING_WINDOW_SAMPLES:]
        baseline = sum(recent) / len(recent)
        threshold = baseline * CLOCK_DROP_THRESHOLD_FRACTION
        if baseline > 0 and core_clock < threshold:
            events.append(_make_event(
                gpu_index, benchmark_time_ms, "Clock Drop", core_clock, round(threshold, 2),
                f"Unexpected clock drop ({core_clock} MHz < {CLOCK_DROP_THRESHOLD_FRACTION:.0%} of recent "
                f"{baseline:.0f} MHz average, under {core_util:.0f}% load)",
            ))
    return events


def check_throttle_abnormality(gpu_index, benchmark_time_ms, reasons, throttle_state):
    """Edge detector for hardware throttling: one event when a reason ends.

    `throttle_state` maps each active abnormal reason to its onset in ms and
    is updated in place.
    """
    events = []
    abnormal = [reason for reason in (reasons or []) if reason in ABNORMAL_THROTTLE_REASONS]
    for reason in list(throttle_state):
        if reason not in abnormal:
            onset = throttle_state.pop(reason)
            duration = benchmark_time_ms - onset
            events.append(_make_event(
                gpu_index, benchmark_time_ms, "Clock Throttled", reason, "",
                f"Clock throttled by {reason} for {duration}ms", duration_ms=duration,
            ))
    for reason in abnormal:
        if reason not in throttle_state:
            throttle_state[reason] = benchmark_time_ms
    return events


def close_open_throttles(gpu_index, benchmark_time_ms, throttle_state):
    events = []
    for reason, onset in list(throttle_state.items()):
        duration = benchmark_time_ms - onset
        events.append(_make_event(
            gpu_index, benchmark_time_ms, "Clock Throttled", reason, "",
            f"Clock throttled by {reason} for {duration}ms (still active when monitoring stopped)",
            duration_ms=duration,
        ))
    throttle_state.clear()
    return events


def _as_int(value):
    return None if value is None else int(value)


def _rounded(value, digits):
    return None if value is None else round(value, digits)


class _GpuState:
    def __init__(self, handle, index):
        self.index = index
        self.readings = {
            "total_vram_mib": handle.get_total_vram_mib(index),
            "power_usage": [],
            "temperature": [],
            "core_utilization_p": [],
            "memory_utilization_p": [],
            "core_clock_mhz": [],
            "memory_clock_mhz": [],
        }
        self.power_limit = clean(handle.get_power_limit_w(index))
        self.clock_history = collections.deque(maxlen=CLOCK_DROP_ROLLING_WINDOW_SAMPLES)
        self.throttle_state = {}
        self.reported_errors = set()


def _sample_gpu(handle, state, t0, abnormal_events, warning_events):
    i = state.index
    readings = state.readings
    power = handle.get_power(i)
    temperature = handle.get_temperature(i)
    core_util = handle.get_core_utilization_p(i)
    memory_util = handle.get_memory_utilization_p(i)
    core_clock = handle.get_core_clock_mhz(i)
    memory_clock = handle.get_memory_clock_mhz(i)
    reasons = handle.get_throttle_reasons(i)
    performance_state = handle.get_performance_state(i)

    readings["power_usage"].append(_rounded(power, 2))
    readings["temperature"].append(_as_int(temperature))
    readings["core_utilization_p"].append(_rounded(core_util, 1))
    readings["memory_utilization_p"].append(_rounded(memory_util, 1))
    readings["core_clock_mhz"].append(_as_int(core_clock))
    readings["memory_clock_mhz"].append(_as_int(memory_clock))

    now_ms = round((time.monotonic() - t0) * 1000)
    clean_clock = clean(core_clock)
    clean_clock = None if clean_clock is None else int(clean_clock)
    warning_events.extend(check_warning_events(
        i, now_ms, clean(power), state.power_limit, core_util, performance_state, clean_clock, state.clock_history,
    ))
    abnormal_events.extend(check_throttle_abnormality(i, now_ms, reasons, state.throttle_state))
    if clean_clock is not None and _under_load(core_util):
        state.clock_history.append(clean_clock)


def _pause(seconds):
    """Sleep up to `seconds`, returning early once a stop was requested."""
    deadline = time.monotonic() + seconds
    while not _stop_requested:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return
        time.sleep(min(0.05, remaining))


def monitor_gpu_stats_realtime(handle, gpu_count):
    install_stop_handlers()
    states = [_GpuState(handle, i) for i in range(gpu_count)]
    abnormal_events, warning_events = [], []
    t0 = time.monotonic()
    try:
        while not _stop_requested:
            for state in states:
                if _stop_requested:
                    break
                try:
                    _sample_gpu(handle, state, t0, abnormal_events, warning_events)
                except Exception as e:
                    key = (type(e).__name__, str(e))
                    if key not in state.reported_errors:
                        state.reported_errors.add(key)
                        print(f"Failed to read stats for GPU {state.index}: {type(e).__name__}: {e}",
                              file=sys.stderr, flush=True)
            _pause(SAMPLE_PERIOD_S)
    except Exception as e:
        print(f"Fatal monitoring error: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
    final_ms = round((time.monotonic() - t0) * 1000)
    for state in states:
        abnormal_events.extend(close_open_throttles(state.index, final_ms, state.throttle_state))
    return {
        "gpus": {str(state.index): state.readings for state in states},
        "events": {"abnormal_events": abnormal_events, "warning_events": warning_events},
    }


class Sampler(threading.Thread):
    """Samples one GPU on a fixed schedule into `samples` until stopped."""

    def __init__(self, handle, gpu_index, period_s, t0):
        super().__init__(daemon=True, name=f"sampler-gpu{gpu_index}")
        self.handle = handle
        self.gpu_index = gpu_index
        self.period_s = period_s
        self.t0 = t0
        self.samples = []
        self._stop_signal = threading.Event()

    def _read(self, query):
        try:
            return clean(query(self.gpu_index))
        except Exception:
            return None

    def sample_once(self):
        self.samples.append({
            "temp_c": self._read(self.handle.get_temperature),
            "power_w": self._read(self.handle.get_power),
            "sm_clock_mhz": self._read(self.handle.get_core_clock_mhz),
            "mem_clock_mhz": self._read(self.handle.get_memory_clock_mhz),
            "elapsed_s": round(time.monotonic() - self.t0, 4),
        })

    def latest_temperature(self):
        samples = self.samples
        return samples[-1]["temp_c"] if samples else None

    def run(self):
        next_slot = self.t0
        while not self._stop_signal.is_set():
            now = time.monotonic()
            if next_slot > now and self._stop_signal.wait(next_slot - now):
                break
            self.sample_once()
            next_slot += self.period_s
            now = time.monotonic()
            if next_slot < now:
                next_slot = now

    def stop(self):
        self._stop_signal.set()


WINDOW_SAMPLE_PERIOD_S = 0.2


class WindowSampler(threading.Thread):
    """Samples several GPUs while one measurement window runs, to say what it ran under.

    `begin` once the GPUs have work queued takes one sample of every GPU and
    then one every `period_s` until `end`; a GPU whose `finished` function
    (given to `begin`, by GPU index) says its work is done is sampled no more,
    so that no sample sees it idle after its window.  `conditions(i)`
    summarises GPU i's samples; the throttle reasons include those the monitor
    leaves out (SW Power Cap, GPU Idle).
    """

    def __init__(self, handle, gpu_indices, period_s=WINDOW_SAMPLE_PERIOD_S):
        super().__init__(daemon=True, name="window-sampler")
        self.handle = handle
        self.gpu_indices = list(gpu_indices)
        self.period_s = period_s
        self.readings = {i: {"power_w": [], "sm_clock_mhz": [], "temperature_c": [], "reasons": set(),
                             "pids": None}
                         for i in self.gpu_indices}
        self.started_at = None
        self.ended_at = None
        self._finished = {}
        self._stop_signal = threading.Event()

    def _read(self, query, index):
        try:
            return clean(query(index))
        except Exception:
            return None

    def sample_once(self):
        handle = self.handle
        for i in self.gpu_indices:
            finished = self._finished.get(i)
            try:
                if finished is not None and finished():
                    continue
            except Exception:
                continue
            readings = self.readings[i]
            for key, query in (("power_w", handle.get_power), ("sm_clock_mhz", handle.get_core_clock_mhz),
                               ("temperature_c", handle.get_temperature)):
                value = self._read(query, i)
                if value is not None:
                    readings[key].append(float(value))
            try:
                readings["reasons"].update(handle.get_throttle_reasons(i, include_all=True) or [])
            except Exception:
                pass
            self._read_pids(i, readings)

    def _read_pids(self, index, readings):
        # Compute processes are read at the window's first sample only: one
        # NVML call, while every process that shares the window is there.
        if readings["pids"] is not None:
            return
        try:
            pids = self.handle.get_compute_pids(index)
        except Exception:
            pids = None
        readings["pids"] = set(pids) if pids is not None else set()
        readings["pids_known"] = pids is not None

    def run(self):
        next_slot = time.monotonic() + self.period_s
        while not self._stop_signal.is_set():
            now = time.monotonic()
            if next_slot > now and self._stop_signal.wait(next_slot - now):
                break
            self.sample_once()
            next_slot = max(next_slot + self.period_s, time.monotonic())

    def begin(self, finished=None):
        if self.started_at is None:
            self._finished = dict(finished or {})
            self.started_at = time.monotonic()
            self.sample_once()
            self.start()

    def end(self):
        if self.started_at is not None and self.ended_at is None:
            self._stop_signal.set()
            self.join()
            self.ended_at = time.monotonic()

    def max_power_w(self, index):
        values = self.readings[index]["power_w"]
        return max(values) if values else None

    def conditions(self, index):
        """Clock, power, temperature, power limits and throttle reasons of GPU `index` in the window."""
        readings = self.readings[index]
        clocks = sorted(readings["sm_clock_mhz"])
        power = readings["power_w"]
        temperature = readings["temperature_c"]
        order = [name for name in THROTTLE_REASON_ORDER if name in readings["reasons"]]
        order += sorted(readings["reasons"] - set(order))
        window = None
        if self.started_at is not None and self.ended_at is not None:
            window = round(self.ended_at - self.started_at, 3)
        return {
            "window_s": window,
            "samples": len(power),
            "sm_clock_mhz_min": int(clocks[0]) if clocks else None,
            "sm_clock_mhz_median": int(round(_median(clocks))) if clocks else None,
            "power_w_max": safe_round(max(power), 2) if power else None,
            "power_w_mean": safe_round(sum(power) / len(power), 2) if power else None,
            "temperature_c_max": int(max(temperature)) if temperature else None,
            "power_limit_w": safe_round(_limit(self.handle.get_enforced_power_limit_w, index), 2),
            "default_power_limit_w": safe_round(_limit(self.handle.get_default_power_limit_w, index), 2),
            "throttle_reasons": order,
            "other_processes": self._other_processes(readings),
        }

    @staticmethod
    def _other_processes(readings):
        """Pids of other processes on the GPU in the window; None when unknown.

        NVML names host pids: inside another pid namespace (a container) this
        process's own pid is not among them, and the list cannot be read."""
        pids = readings.get("pids")
        if not readings.get("pids_known") or os.getpid() not in pids:
            return None
        return sorted(pids - {os.getpid()})


THROTTLE_REASON_ORDER = (
    "GPU Idle", "Applications Clocks Setting", "SW Power Cap", "HW Slowdown", "Sync Boost",
    "SW Thermal Slowdown", "HW Thermal Slowdown", "HW Power Brake Slowdown", "Display Clock Setting",
)


def _median(sorted_values):
    n = len(sorted_values)
    middle = n // 2
    return sorted_values[middle] if n % 2 else (sorted_values[middle - 1] + sorted_values[middle]) / 2


def _limit(query, index):
    try:
        return clean(query(index))
    except Exception:
        return None


def main():
    install_warning_format()
    install_stop_handlers()

    def monitor():
        import torch

        count = torch.cuda.device_count()
        handle = get_accelerator_handle()
        return json.dumps(monitor_gpu_stats_realtime(handle, count))

    return emit_document(monitor, "monitoring")


if __name__ == "__main__":
    sys.exit(main())
