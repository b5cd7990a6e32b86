"""Simulated GPU host for the measurement scripts' tests.

The simulated `torch`, `pynvml` and `amdsmi` packages beside this one share
the machine model defined here: GPUs described by a JSON configuration (the
file named by GPUSIM_CONFIG, or `configure()` in-process), a kernel queue per
stream with durations computed from the configured throughputs, a memory
allocator, a small L2 model, a power and Newton-cooling thermal model, and
fault injection.  See README.md for the configuration format.
"""

import atexit
import collections
import copy
import json
import math
import os
import random
import sys
import threading

from . import clock as _clock

MIB = 1024 * 1024

GPU_DEFAULTS = {
    "name": "NVIDIA H100 80GB HBM3",
    "uuid": None,
    "serial": None,
    "pci_bus_id": None,
    "compute_capability": [9, 0],
    "multi_processor_count": 132,
    "memory_total_mib": 81559,
    "memory_used_mib": 0,
    "l2_cache_bytes": 50 * MIB,
    "gcn_arch_name": None,
    "matmul_tflops": {"fp32": 60.0, "tf32": 400.0, "xf32": 400.0, "fp16": 750.0, "bf16": 750.0, "fp8": 1500.0,
                      "mixed": 700.0, "int8": 1500.0},
    "matmul_noise_pct": 0.0,
    "fp8_types": None,
    "launch_queue_depth": None,
    "memory_bandwidth_gbs": 3000.0,
    "l2_bandwidth_gbs": None,
    "h2d_gbs": 25.0,
    "d2h_gbs": 26.0,
    "kernel_launch_overhead_us": 5.0,
    "clocks": {
        "sm_mhz": 1980, "sm_idle_mhz": 345, "mem_mhz": 2619, "graphics_mhz": 1980,
        "max_sm_mhz": 1980, "max_mem_mhz": 2619, "max_graphics_mhz": 1980,
        "default_app_sm_mhz": 1755, "default_app_mem_mhz": 2619,
        "app_sm_mhz": 1755, "app_mem_mhz": 2619, "max_boost_sm_mhz": 1980,
        "amd_gfx_levels_mhz": [500, 1300, 2100], "amd_mem_levels_mhz": [900, 1300],
    },
    "power": {"idle_w": 70.0, "load_w": 650.0, "limit_w": 700.0, "default_limit_w": None, "tau_s": 1.0},
    "thermal": {"ambient_c": 30.0, "load_rise_c": 45.0, "k_per_s": 0.02, "start_c": None,
                "fast_fraction": 0.0, "fast_k_per_s": 0.5,
                "sw_slowdown_c": None, "sw_slowdown_sm_mhz": None, "hw_slowdown_c": None},
    "utilization": {"idle_gpu": 0, "load_gpu": 100, "idle_mem": 0, "load_mem": 45},
    "performance_state": 0,
    "amd_perf_level": "AMDSMI_DEV_PERF_LEVEL_AUTO",
    "throttle_reasons": 0,
    "nvlink_enabled": [],
    "numa_node": 0,
    # PCIe link as trained ("gen", "width"), the most both ends allow ("max_*"),
    # and what it reads while the GPU is not in use ("idle_*", default: as trained).
    "pcie": {"gen": None, "width": None, "max_gen": 5, "max_width": 16, "idle_gen": None, "idle_width": None},
    "telemetry": [],
    "faults": {},
}

CONFIG_DEFAULTS = {
    "vendor": "nvidia",
    "driver_version": "550.54.14",
    "cuda_version": "12.4",
    "hip_version": "6.3.42133",
    "torch_version": "2.5.1",
    # The libraries the simulated torch reports being built with
    # (torch.backends.cudnn.version(), torch.cuda.nccl.version(), torch.__config__.show()),
    # in torch's own encodings: cuDNN 9 as major*10000 + minor*100 + patch (90100 is
    # 9.1.0, the build of the CUDA 12.4 wheels), MIOpen as major*1000000 + minor*1000 +
    # patch; NCCL and, on AMD, RCCL as (major, minor, patch). null: not built with it.
    "cudnn_version": 90100,
    "miopen_version": 3002000,
    "nccl_version": [2, 21, 5],
    "rccl_version": [2, 20, 5],
    "clock": {"mode": "virtual", "per_script": {"accelerator_monitoring.py": "real"}},
    "launch_queue_depth": 1024,
    "rocm_xf32": False,
    "gpus": [],
    "peer_access": True,
    "links": {"default_gbs": 50.0},
    "collectives": {"allreduce_busbw_gbs": 100.0, "broadcast_busbw_gbs": 100.0},
    "host": {"numa_cpus": {}, "remote_numa_penalty": 0.0, "uplinks": []},
    "faults": {},
}


class SimulatedFault(RuntimeError):
    pass


def in_use_elsewhere(index, directory=None):
    """Process ids of live processes that marked GPU `index` (physical) in use under GPUSIM_STATE_DIR."""
    directory = directory or os.environ.get("GPUSIM_STATE_DIR")
    if not directory:
        return []
    pids = []
    try:
        names = os.listdir(os.path.join(directory, "in-use"))
    except OSError:
        return []
    for name in names:
        gpu, _, pid = name.partition("-")
        if gpu != str(index) or not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            continue
        except OSError:
            pass
        pids.append(int(pid))
    return pids


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _merge(defaults, overrides):
    merged = copy.deepcopy(defaults)
    for key, value in (overrides or {}).items():
        if isinstance(value, dict) and isinstance(merged.get(key), dict):
            merged[key] = _merge(merged[key], value)
        else:
            merged[key] = copy.deepcopy(value)
    return merged


class Stream:
    _ids = 0

    def __init__(self, device):
        Stream._ids += 1
        self.id = Stream._ids
        self.device = device
        self.busy_until = 0.0
        self.pending = collections.deque()  # end times of launches not known to have finished


class Storage:
    """Device or host memory backing one or more tensors."""

    _ids = 0
    _lock = threading.Lock()

    def __init__(self, nbytes, device, pinned=False):
        with Storage._lock:
            Storage._ids += 1
            self.id = Storage._ids
        self.nbytes = int(nbytes)
        self.device = device  # a Device or None for host memory
        self.pinned = pinned
        self.numa_node = host_numa_node() if device is None and pinned else None
        if device is not None:
            device.allocate(self)

    def __del__(self):
        device = self.device
        if device is not None:
            try:
                device.release(self)
            except Exception:
                pass


class Device:
    """One simulated GPU (physical index `index`)."""

    def __init__(self, machine, index, cfg):
        self.machine = machine
        self.index = index
        self.cfg = cfg
        self.lock = threading.RLock()
        self.default_stream = Stream(self)
        self.streams = [self.default_stream]
        total = int(cfg["memory_total_mib"]) * MIB
        self.capacity = max(0, total - int(cfg["memory_used_mib"]) * MIB)
        self.total_bytes = total
        self.allocated = 0
        self.reserved = 0
        self.l2 = collections.OrderedDict()
        self.l2_capacity = int(cfg.get("l2_cache_bytes") or 0)
        self.busy = []  # [start, end] intervals of kernel work, in clock time
        thermal = cfg["thermal"]
        start_c = thermal.get("start_c")
        self.temperature = float(thermal["ambient_c"] if start_c is None else start_c)
        self.fast_excess = 0.0  # the die's own mode above the heat sink (two-exponential model)
        self.energy_mj = 0.0
        self.power = float(cfg["power"]["idle_w"])
        self.model_time = machine.clock.now()
        self.rng = random.Random(1000 + index)

    # -- identity -----------------------------------------------------------
    @property
    def name(self):
        return self.cfg["name"]

    @property
    def uuid(self):
        return self.cfg.get("uuid") or f"GPU-5a1c0de0-0000-4000-8000-{self.index:012d}"

    @property
    def pci_bus_id(self):
        """NVML's form of the PCI address: eight-digit domain, upper-case hex.

        The default domain 5A1C keeps simulated GPUs clear of the real devices in
        the test machine's /sys/bus/pci/devices.
        """
        return self.cfg.get("pci_bus_id") or f"00005A1C:{0x18 + 0x10 * self.index:02X}:00.0"

    @property
    def capability(self):
        major, minor = self.cfg["compute_capability"]
        return int(major), int(minor)

    @property
    def speed(self):
        """What the CUDA runtime's fastest-first enumeration ranks by here: SMs x peak SM clock."""
        clocks = self.cfg["clocks"]
        mhz = clocks.get("max_sm_mhz") or clocks.get("sm_mhz") or 0
        return int(self.cfg["multi_processor_count"]) * float(mhz)

    def fault(self, key, default=None):
        return self.cfg.get("faults", {}).get(key, default)

    # -- memory ---------------------------------------------------------------
    def allocate(self, storage):
        with self.lock:
            if self.allocated + storage.nbytes > self.capacity:
                raise self.machine.out_of_memory(
                    f"CUDA out of memory. Tried to allocate {storage.nbytes / MIB:.2f} MiB. GPU {self.index} has a "
                    f"total capacity of {self.total_bytes / MIB / 1024:.2f} GiB of which "
                    f"{(self.capacity - self.allocated) / MIB:.2f} MiB is free. (simulated)"
                )
            self.allocated += storage.nbytes
            self.reserved = max(self.reserved, self.allocated)

    def release(self, storage):
        with self.lock:
            self.allocated = max(0, self.allocated - storage.nbytes)
            self.l2.pop(storage.id, None)

    def empty_cache(self):
        with self.lock:
            self.reserved = self.allocated

    def free_bytes(self):
        with self.lock:
            return max(0, self.capacity - self.reserved)

    # -- L2 model -------------------------------------------------------------
    def touch(self, storage):
        """Whether `storage` is L2-resident; it becomes the most recently used."""
        if storage is None or storage.device is not self or self.l2_capacity <= 0:
            return False
        with self.lock:
            hit = storage.id in self.l2
            if hit:
                self.l2.move_to_end(storage.id)
            elif storage.nbytes <= self.l2_capacity:
                self.l2[storage.id] = storage.nbytes
                while sum(self.l2.values()) > self.l2_capacity:
                    self.l2.popitem(last=False)
            return hit

    def memory_seconds(self, accesses):
        """Time of an element-wise kernel: (storage, bytes) reads/writes at L2 or DRAM speed."""
        memory_bw = float(self.cfg["memory_bandwidth_gbs"]) * 1e9
        l2_bw = float(self.cfg.get("l2_bandwidth_gbs") or self.cfg["memory_bandwidth_gbs"] * 3) * 1e9
        seconds = 0.0
        for storage, nbytes in accesses:
            seconds += nbytes / (l2_bw if self.touch(storage) else memory_bw)
        return seconds

    # -- kernel queue ---------------------------------------------------------
    def queue_depth(self):
        depth = self.cfg.get("launch_queue_depth")
        if depth is None:
            depth = self.machine.config.get("launch_queue_depth")
        return int(depth) if depth else 0

    def launch(self, stream, seconds, compute=False):
        """Queue `seconds` of work on `stream`; the host pays the launch overhead.

        The host blocks while the stream already holds `queue_depth()` launches
        that have not finished.  A compute kernel's `seconds` are its time at the
        full SM clock: it runs slower while the clock is held down at its start,
        and varies by the configured noise.
        """
        clock = self.machine.clock
        if self.fault("hang_on_launch"):
            self.machine.hang()
        self.mark_in_use()
        depth = self.queue_depth()
        pending = stream.pending
        now = clock.now()
        while pending and pending[0] <= now:
            pending.popleft()
        if depth and len(pending) >= depth:
            clock.wait_until(pending[len(pending) - depth])
            now = clock.now()
            while pending and pending[0] <= now:
                pending.popleft()
        with self.lock:
            self._advance_model(now)
            start = max(now, stream.busy_until)
            seconds = max(0.0, seconds)
            if compute and seconds > 0:
                factor = self.clock_state(start, self._temperature_at(start))[0]
                noise = float(self.cfg.get("matmul_noise_pct") or 0.0) / 100.0
                jitter = max(0.5, 1.0 + self.rng.gauss(0.0, noise)) if noise > 0 else 1.0
                seconds = seconds / max(factor, 1e-6) * jitter
            end = start + seconds
            stream.busy_until = end
            if end > start:
                pending.append(end)
                if self.busy and start <= self.busy[-1][1]:
                    self.busy[-1][1] = max(self.busy[-1][1], end)
                else:
                    self.busy.append([start, end])
        clock.advance_host(float(self.cfg["kernel_launch_overhead_us"]) * 1e-6)
        return end

    def busy_until(self):
        return max(stream.busy_until for stream in self.streams)

    def pcie_link(self, in_use):
        """(generation, width, max generation, max width) of the link, as read in use or idle."""
        link = self.cfg["pcie"]
        gen_max, width_max = int(link["max_gen"]), int(link["max_width"])
        gen = int(link["gen"] if link.get("gen") is not None else gen_max)
        width = int(link["width"] if link.get("width") is not None else width_max)
        if not in_use:
            gen = int(link["idle_gen"]) if link.get("idle_gen") is not None else gen
            width = int(link["idle_width"]) if link.get("idle_width") is not None else width
        return gen, width, gen_max, width_max

    def in_use(self):
        """Whether a process of the simulated host (this one included) has work on the GPU."""
        return bool(getattr(self, "_marked", False)) or bool(in_use_elsewhere(self.index))

    def mark_in_use(self):
        """Tell the other processes of the simulated host (the fake nvidia-smi) this process works on the GPU."""
        if getattr(self, "_marked", False):
            return
        self._marked = True
        directory = os.environ.get("GPUSIM_STATE_DIR")
        if not directory:
            return
        path = os.path.join(directory, "in-use", f"{self.index}-{os.getpid()}")
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="ascii") as f:
                f.write(f"{os.getpid()}\n")
        except OSError:
            return
        atexit.register(_remove_quietly, path)

    def synchronize(self, until=None):
        if self.fault("hang_on_synchronize"):
            self.machine.hang()
        target = self.busy_until() if until is None else until
        self.machine.clock.wait_until(target)

    # -- clocks under power and thermal limits -----------------------------------
    def clock_state(self, t, temperature):
        """(SM clock as a fraction of the loaded clock, NVML reason bits) of a busy GPU at time `t`.

        A scripted `sm_clock_mhz` sets the clock; a temperature at or above
        `sw_slowdown_c` holds it at `sw_slowdown_sm_mhz` (SW Thermal Slowdown), at
        or above `hw_slowdown_c` halves it (HW Slowdown and HW Thermal Slowdown);
        a load that would draw more than the power limit lowers the clock until
        the draw equals the limit (SW Power Cap), dynamic power taken as
        proportional to the clock.
        """
        clocks = self.cfg["clocks"]
        thermal = self.cfg["thermal"]
        power = self.cfg["power"]
        loaded_mhz = float(clocks["sm_mhz"]) or 1.0
        factor, mask = 1.0, 0
        scripted = self.telemetry("sm_clock_mhz", t)
        if scripted is not None:
            factor = min(factor, float(scripted) / loaded_mhz)
        sw_c, hw_c = thermal.get("sw_slowdown_c"), thermal.get("hw_slowdown_c")
        if sw_c is not None and temperature >= float(sw_c):
            slow_mhz = thermal.get("sw_slowdown_sm_mhz")
            factor = min(factor, float(slow_mhz) / loaded_mhz if slow_mhz else 0.8)
            mask |= 0x20
        if hw_c is not None and temperature >= float(hw_c):
            factor = min(factor, 0.5)
            mask |= 0x08 | 0x40
        idle_w, load_w, limit_w = float(power["idle_w"]), float(power["load_w"]), float(power["limit_w"])
        if load_w > idle_w and idle_w + (load_w - idle_w) * factor > limit_w:
            factor = max(0.0, (limit_w - idle_w) / (load_w - idle_w))
            mask |= 0x04
        return factor, mask

    def _busy_power(self, t, temperature):
        power = self.cfg["power"]
        idle_w, load_w = float(power["idle_w"]), float(power["load_w"])
        return idle_w + (load_w - idle_w) * self.clock_state(t, temperature)[0]

    # -- thermal, power and energy model -----------------------------------------
    def _segments(self, cursor, t):
        """(start, end, busy) pieces of [cursor, t) from the queued busy intervals."""
        index = 0
        busy = self.busy
        while cursor < t:
            while index < len(busy) and busy[index][1] <= cursor:
                index += 1
            if index < len(busy) and busy[index][0] <= cursor:
                end = min(t, busy[index][1])
                yield cursor, end, True
            else:
                end = min(t, busy[index][0]) if index < len(busy) else t
                yield cursor, end, False
            cursor = end

    def _temperature_at(self, t):
        """The temperature at clock time `t` given the work queued so far (no state change)."""
        thermal = self.cfg["thermal"]
        if thermal.get("sw_slowdown_c") is None and thermal.get("hw_slowdown_c") is None:
            return self.temperature
        ambient = float(thermal["ambient_c"])
        hot = ambient + float(thermal["load_rise_c"])
        temperature, fast_excess = self.temperature, self.fast_excess
        for start, end, busy in self._segments(self.model_time, t):
            temperature, fast_excess = self._thermal_step(temperature, fast_excess, hot if busy else ambient,
                                                          end - start)
        return temperature

    def _thermal_step(self, temperature, fast_excess, target, span):
        """(temperature, fast excess) after `span` seconds relaxing towards `target`.

        Two modes: the heat sink (k_per_s) carries 1 - fast_fraction of the rise,
        the die above it (fast_k_per_s) the rest; with fraction 0 this is plain
        Newton cooling.
        """
        thermal = self.cfg["thermal"]
        k = float(thermal["k_per_s"])
        ambient = float(thermal["ambient_c"])
        fraction = float(thermal.get("fast_fraction") or 0.0)
        fast_target = fraction * (target - ambient)
        slow_target = target - fast_target
        slow = temperature - fast_excess
        slow = slow_target + (slow - slow_target) * math.exp(-k * span)
        if fraction:
            fast_k = float(thermal["fast_k_per_s"])
            fast_excess = fast_target + (fast_excess - fast_target) * math.exp(-fast_k * span)
        return slow + fast_excess, fast_excess

    def _advance_model(self, t):
        """Integrate temperature, power and energy up to clock time `t`.

        Temperature relaxes towards the busy or idle target (`_thermal_step`); the
        board power follows its target (idle, or the loaded draw at the current
        clock) with a first-order lag of `tau_s`, and the energy counter
        integrates that power.
        """
        if t <= self.model_time:
            return
        thermal = self.cfg["thermal"]
        power = self.cfg["power"]
        ambient = float(thermal["ambient_c"])
        hot = ambient + float(thermal["load_rise_c"])
        idle_w = float(power["idle_w"])
        tau = float(power.get("tau_s") or 0.0)
        pieces = list(self._segments(self.model_time, t))
        for start, end, busy in pieces:
            target_c = hot if busy else ambient
            cursor = start
            while cursor < end:
                step = min(end, cursor + 0.25) if busy else end
                span = step - cursor
                watts = self._busy_power(cursor, self.temperature) if busy else idle_w
                self.temperature, self.fast_excess = self._thermal_step(
                    self.temperature, self.fast_excess, target_c, span)
                if tau > 0:
                    decay = math.exp(-span / tau)
                    self.energy_mj += (watts * span + (self.power - watts) * tau * (1.0 - decay)) * 1000.0
                    self.power = watts + (self.power - watts) * decay
                else:
                    self.energy_mj += watts * span * 1000.0
                    self.power = watts
                cursor = step
        while self.busy and self.busy[0][1] <= t:
            self.busy.pop(0)
        self.model_time = t

    def is_busy(self, t):
        return any(start <= t < end for start, end in self.busy)

    def telemetry(self, field, t=None):
        """A scripted reading for `field` at clock time `t` (default now), if one is configured."""
        elapsed = (self.machine.clock.now() if t is None else t) - self.machine.started
        for segment in self.cfg.get("telemetry") or []:
            if segment.get("from_s", 0) <= elapsed < segment.get("to_s", math.inf) and field in segment:
                return segment[field]
        return None

    def state(self):
        """(temperature °C, power W, busy) now."""
        with self.lock:
            now = self.machine.clock.now()
            self._advance_model(now)
            return self.temperature, float(self.power), self.is_busy(now)

    def temperature_c(self):
        scripted = self.telemetry("temperature_c")
        if scripted is not None:
            return scripted
        return self.state()[0]

    def power_w(self):
        scripted = self.telemetry("power_w")
        if scripted is not None:
            return float(scripted)
        return self.state()[1]

    def energy_total_mj(self):
        with self.lock:
            self._advance_model(self.machine.clock.now())
            return self.energy_mj

    def utilization(self):
        busy = self.state()[2]
        util = self.cfg["utilization"]
        gpu = self.telemetry("gpu_util")
        mem = self.telemetry("mem_util")
        if gpu is None:
            gpu = util["load_gpu"] if busy else util["idle_gpu"]
        if mem is None:
            mem = util["load_mem"] if busy else util["idle_mem"]
        return gpu, mem

    def _loaded_clock(self):
        """(SM clock fraction, reason bits) now, or None while idle."""
        temperature, _, busy = self.state()
        if not busy:
            return None
        return self.clock_state(self.machine.clock.now(), temperature)

    def sm_clock_mhz(self):
        scripted = self.telemetry("sm_clock_mhz")
        if scripted is not None:
            return scripted
        clocks = self.cfg["clocks"]
        loaded = self._loaded_clock()
        if loaded is None:
            return clocks.get("sm_idle_mhz", clocks["sm_mhz"])
        return int(round(float(clocks["sm_mhz"]) * loaded[0]))

    def mem_clock_mhz(self):
        scripted = self.telemetry("mem_clock_mhz")
        return self.cfg["clocks"]["mem_mhz"] if scripted is None else scripted

    def throttle_mask(self):
        scripted = self.telemetry("throttle_reasons")
        if scripted is not None:
            return int(scripted)
        loaded = self._loaded_clock()
        return int(self.cfg.get("throttle_reasons", 0)) | (loaded[1] if loaded is not None else 0)

    def performance_state(self):
        scripted = self.telemetry("pstate")
        return int(self.cfg.get("performance_state", 0) if scripted is None else scripted)

    # -- FP8 and FP32 matrix modes --------------------------------------------------
    @property
    def arch(self):
        """The gfx target name on AMD ("gfx942"), empty on NVIDIA."""
        name = self.cfg.get("gcn_arch_name")
        if name is None and self.machine.vendor == "amd":
            name = "gfx942:sramecc+:xnack-"
        return (name or "").split(":", 1)[0]

    def fp8_types(self):
        """The FP8 element types the GPU's BLAS library multiplies."""
        configured = self.cfg.get("fp8_types")
        if configured is not None:
            return tuple(configured)
        if self.machine.vendor == "amd":
            if self.arch.startswith("gfx94"):
                return ("float8_e4m3fnuz", "float8_e5m2fnuz")
            if self.arch.startswith("gfx95"):
                return ("float8_e4m3fn", "float8_e5m2")
            return ()
        return ("float8_e4m3fn", "float8_e5m2") if self.capability >= (8, 9) else ()

    def fp32_matrix_kind(self, allow_tf32):
        """The rate kind of an FP32 multiply: "tf32"/"xf32" when the fast mode applies, else "fp32"."""
        if not allow_tf32:
            return "fp32"
        if self.machine.vendor == "amd":
            return "xf32" if self.machine.config.get("rocm_xf32") and self.arch.startswith("gfx94") else "fp32"
        return "tf32" if self.capability >= (8, 0) else "fp32"


# -- host side of transfers: NUMA placement and shared PCIe uplinks ---------------
#
# Pinned host memory is placed on the NUMA node of the CPUs the allocating thread
# may run on (first-touch placement, Linux's default policy: numa(7)); a thread
# whose CPUs span nodes gets the node of its lowest CPU. A host<->device copy
# between a buffer on another node than the GPU's `numa_node` loses
# `host.remote_numa_penalty` of its rate (the buffer crosses the socket link).
# GPUs behind one PCIe switch share its uplink to the root port: while the other
# GPUs of an uplink have host copies in flight, a new copy gets an equal share of
# the uplink's rate (PCIe switches forward upstream traffic of all downstream
# ports through the one upstream port).


def host_numa_node():
    machine_ = _MACHINE
    if machine_ is None:
        return None
    nodes = machine_.config.get("host", {}).get("numa_cpus") or {}
    if not nodes:
        return None
    try:
        allowed = os.sched_getaffinity(0)
    except OSError:
        return None
    first = min(allowed)
    for node, cpus in nodes.items():
        if first in set(cpus):
            return int(node)
    return None


def host_copy_seconds(device, nbytes, rate_gbs, host_storage, start):
    """Duration of a host<->device copy of `nbytes` starting at `start` on `device`; records it as in flight."""
    host = device.machine.config.get("host", {})
    rate = float(rate_gbs)
    node = getattr(host_storage, "numa_node", None)
    if node is not None and node != int(device.cfg.get("numa_node") or 0):
        rate *= 1.0 - float(host.get("remote_numa_penalty") or 0.0)
    for uplink in host.get("uplinks") or []:
        members = [int(i) for i in uplink.get("gpus", [])]
        if device.index not in members:
            continue
        others = [d for d in device.machine.devices if d.index in members and d is not device]
        busy = sum(1 for d in others if any(s <= start < e for s, e in getattr(d, "host_copies", [])))
        rate = min(rate, float(uplink["gbs"]) / (1 + busy))
    seconds = nbytes / (rate * 1e9)
    with device.lock:
        copies = getattr(device, "host_copies", [])
        copies = [c for c in copies if c[1] > start - 1.0][-256:]
        copies.append((start, start + seconds))
        device.host_copies = copies
    return seconds


class Machine:
    out_of_memory = RuntimeError  # the simulated torch puts its OutOfMemoryError here

    def __init__(self, config):
        self.config = config
        mode = _clock_mode(config)
        self.clock = _clock.VirtualClock() if mode == "virtual" else _clock.RealClock()
        self.started = self.clock.now()
        self.devices = [Device(self, i, _merge(GPU_DEFAULTS, gpu)) for i, gpu in enumerate(config["gpus"])]

    @property
    def vendor(self):
        return self.config["vendor"]

    def cuda_order(self):
        """The GPUs as the CUDA runtime numbers them before CUDA_VISIBLE_DEVICES applies.

        `devices` is the PCI bus order, NVML's and nvidia-smi's numbering.  CUDA
        numbers them fastest first unless CUDA_DEVICE_ORDER is PCI_BUS_ID; equally
        fast GPUs keep their PCI order.  AMD GPUs keep their index order (not modelled).
        """
        devices = list(self.devices)
        if self.vendor != "nvidia" or os.environ.get("CUDA_DEVICE_ORDER") == "PCI_BUS_ID":
            return devices
        return sorted(devices, key=lambda d: -d.speed)

    def fault(self, key, default=None):
        return self.config.get("faults", {}).get(key, default)

    def peer_access(self, src, dst):
        access = self.config.get("peer_access", True)
        if isinstance(access, bool):
            return access and src != dst
        try:
            return bool(access[src][dst])
        except (IndexError, TypeError, KeyError):
            return False

    def link_gbs(self, src, dst):
        links = self.config.get("links", {})
        for key in (f"{src}-{dst}", f"{dst}-{src}"):
            if key in links:
                return float(links[key])
        return float(links.get("default_gbs", 50.0))

    def hang(self):
        """A GPU that never answers: block for real until the process is killed."""
        while True:
            _clock.real_sleep(3600)


def _clock_mode(config):
    override = os.environ.get("GPUSIM_CLOCK", "").strip()
    if override in ("virtual", "real"):
        return override
    settings = config.get("clock", {})
    script = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    per_script = settings.get("per_script", {}) or {}
    return per_script.get(script, settings.get("mode", "virtual"))


_MACHINE = None
_MACHINE_LOCK = threading.Lock()


def configure(config):
    """Build the simulated machine from a configuration mapping (or a path to JSON)."""
    global _MACHINE
    if isinstance(config, (str, os.PathLike)):
        with open(config, "r", encoding="utf-8") as handle:
            config = json.load(handle)
    merged = _merge(CONFIG_DEFAULTS, config)
    with _MACHINE_LOCK:
        _MACHINE = Machine(merged)
        _clock.activate(_MACHINE.clock)
    return _MACHINE


def reset():
    """Forget the machine and return the process to the real clock."""
    global _MACHINE
    with _MACHINE_LOCK:
        _MACHINE = None
        _clock.activate(None)


def machine():
    global _MACHINE
    if _MACHINE is None:
        path = os.environ.get("GPUSIM_CONFIG")
        if not path:
            raise RuntimeError("gpusim: no configuration (set GPUSIM_CONFIG or call gpusim.configure)")
        configure(path)
    return _MACHINE


def configure_from_environment():
    """Used when a simulated library is imported: load GPUSIM_CONFIG and apply import-time faults."""
    if _MACHINE is None and os.environ.get("GPUSIM_CONFIG"):
        configure(os.environ["GPUSIM_CONFIG"])
    if _MACHINE is None:
        return
    noise = _MACHINE.fault("stdout_noise")
    if noise and not getattr(sys, "_gpusim_noise_done", False):
        sys._gpusim_noise_done = True
        os.write(1, (str(noise) + "\n").encode())
    message = _MACHINE.fault("import_error")
    if message:
        raise ImportError(str(message))
