"""Kestrun perf worker: GPU throughput and bandwidth measurements.

Per-GPU mode (CUDA_VISIBLE_DEVICES names one GPU), aggregate mode (all GPUs
visible) or thermal mode (--thermal-only).  Exactly one JSON document goes to
standard output; warnings and diagnostics go to standard error.
"""

import multiprocessing

if __name__ == "__main__":
    # The collective-bandwidth workers need fresh interpreters.
    multiprocessing.set_start_method("spawn", force=True)

import argparse
import contextlib
import fcntl
import json
import math
import os
import sys
import tempfile
import time
import warnings

_SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))
if _SCRIPT_DIR not in sys.path:
    sys.path.insert(0, _SCRIPT_DIR)

from accelerator_handle import (  # noqa: E402
    NvidiaAcceleratorHandle,
    emit_document,
    get_accelerator_handle,
    install_warning_format,
    nvlink_peak_gbs,
    safe_round,
)

install_warning_format()

KESTRUN_VERSION = "v2.0"
MATRIX_SIZE = 16384
GP_BASE_ITERATIONS = 2
GP_RATIO = 2
INTER_PRECISION_REST_S = 10
# A progression never doubles past this many iterations, whatever the clock says.
GP_MAX_ITERATIONS = 1 << 24

MIB = 1024 * 1024
SCALABLE_FIXED_SIZES_MB = (1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 24, 28, 32, 48, 64)
HOST_TRANSFER_ELEMENTS = 256 * MIB  # 256 Mi FP32 elements (1 GiB)
AGGREGATE_HOST_DEVICE_ELEMENTS = 64 * MIB  # 64 Mi FP32 elements (256 MiB) per GPU
P2P_ELEMENTS = 64 * MIB
COLLECTIVE_BYTES = 512 * 1024 * 1024
# Plausibility limits of a GPU pair whose link is not a known NVLink generation.
SIMPLEX_LIMIT_GBS = 1000
DUPLEX_LIMIT_GBS = 1200
# A reading this far above a link's peak rate is a timing fault, not a fast link.
LINK_PEAK_MARGIN = 1.1


def _step_cap_seconds():
    raw = os.environ.get("KESTRUN_GP_MAX_STEP_S", "").strip()
    if not raw:
        return 30
    try:
        return int(raw)
    except ValueError:
        warnings.warn(f"Ignoring KESTRUN_GP_MAX_STEP_S={raw!r}: not an integer; using 30")
        return 30


GP_MAX_STEP_DURATION_S = _step_cap_seconds()


def _torch():
    import torch

    return torch


_FP8_E4M3_NAMES = ("float8_e4m3fn", "float8_e4m3fnuz")


def _fp8_dtype(torch):
    """The E4M3 FP8 element type as the tensor library names it (the marker for the FP8 measurements)."""
    return getattr(torch, "float8_e4m3fn", None)


def _is_fp8(torch, tensor_type):
    return any(tensor_type is getattr(torch, name, None) for name in _FP8_E4M3_NAMES)


def _gfx_arch(torch, index):
    """The gfx target of a ROCm GPU ("gfx942"), empty on CUDA."""
    try:
        name = getattr(torch.cuda.get_device_properties(index), "gcnArchName", "") or ""
    except Exception:
        return ""
    return str(name).split(":", 1)[0].strip().lower()


def _fp8_type_for(torch, index):
    """The E4M3 FP8 type GPU `index`'s BLAS library multiplies, or None when the GPU has no FP8.

    CUDA: the OCP type on capability 8.9 and 9.0 or later.  ROCm: the fnuz
    variant on the MI300 family (gfx94x), the OCP type on gfx95x (MI350 series).
    """
    if getattr(torch.version, "hip", None):
        arch = _gfx_arch(torch, index)
        if arch.startswith("gfx94"):
            return getattr(torch, "float8_e4m3fnuz", None)
        if arch.startswith("gfx95"):
            return getattr(torch, "float8_e4m3fn", None)
        return None
    if not _fp8_supported(torch.cuda.get_device_capability(index)):
        return None
    return getattr(torch, "float8_e4m3fn", None)


def fp32_math_mode(torch, index=0):
    """How FP32 multiplies run with the script's settings: "tf32", "xf32" or "ieee"."""
    if not torch.backends.cuda.matmul.allow_tf32:
        return "ieee"
    if getattr(torch.version, "hip", None):
        return "xf32" if _gfx_arch(torch, index).startswith("gfx94") else "ieee"
    try:
        major, _ = torch.cuda.get_device_capability(index)
    except Exception:
        return "ieee"
    return "tf32" if major >= 8 else "ieee"


def get_tensor_core_size(size, tensor_type):
    """Floor a matrix size to the tensor-core granule of the precision."""
    torch = _torch()
    if _is_fp8(torch, tensor_type) or tensor_type == torch.int8:
        multiple = 16
    else:
        multiple = 8
    return (int(size) // multiple) * multiple


def _set_tf32(torch, allowed):
    torch.backends.cuda.matmul.allow_tf32 = allowed
    torch.backends.cudnn.allow_tf32 = allowed


@contextlib.contextmanager
def _tf32_off(torch):
    """FP32 multiplies on the general-purpose pipeline inside the block; TF32 is allowed again after it."""
    try:
        _set_tf32(torch, False)
        yield
    finally:
        try:
            _set_tf32(torch, True)
        except Exception:
            pass


def _allow_fast_math(torch):
    _set_tf32(torch, True)
    matmul = torch.backends.cuda.matmul
    if hasattr(matmul, "allow_fp8_reduced_precision_reduction"):
        matmul.allow_fp8_reduced_precision_reduction = True


def _random_matrix(torch, size, tensor_type, device="cuda"):
    if tensor_type == torch.int8:
        return torch.randint(-128, 127, (size, size), device=device, dtype=torch.int8).contiguous()
    return torch.randn(size, size, device=device, dtype=tensor_type).contiguous()


def _fp8_operands(torch, size, device, fp8):
    """Row-major A, column-major B and unit scales for the scaled FP8 multiply."""
    a = torch.randn(size, size, device=device, dtype=torch.float16).to(fp8)
    b = torch.randn(size, size, device=device, dtype=torch.float16).to(fp8).t().contiguous().t()
    scale_a = torch.tensor(1.0, device=device)
    scale_b = torch.tensor(1.0, device=device)
    return a, b, scale_a, scale_b


def _fp8_supported(capability):
    major, minor = capability
    return major >= 9 or (major, minor) == (8, 9)


def _timed(torch, operation, iterations):
    """Seconds between two GPU events around `iterations` calls."""
    start = torch.cuda.Event(enable_timing=True)
    end = torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(iterations):
        operation()
    end.record()
    end.synchronize()
    return start.elapsed_time(end) / 1000.0


def _matmul_ops(size):
    return size * size * (2 * size - 1)


# Timed windows: each GPU's work is cut into chunks with their own events, and
# launched round robin over the GPUs in small batches with a bound on what each
# GPU has queued, so that no GPU waits for the host while it serves another one
# (the runtime blocks the launching thread once a stream holds about a thousand
# pending launches).
WINDOW_CHUNKS = 10
LAUNCH_BATCH = 8
BATCHES_IN_FLIGHT = 16  # at most 128 launches pending per GPU


class Lane:
    """One GPU's part of a timed window: its index, stream and one unit of work."""

    def __init__(self, index, stream, operation, context=None):
        self.index = index
        self.stream = stream
        self.operation = operation
        self.context = context  # entered around every launch batch (autocast, for instance)


def _lane_context(lane):
    return lane.context() if lane.context else contextlib.nullcontext()


def _warm_up(torch, lanes, launches=10):
    """Run every lane's unit of work `launches` times on its stream, in its context; no waiting."""
    for lane in lanes:
        with torch.cuda.stream(lane.stream), _lane_context(lane):
            for _ in range(launches):
                lane.operation()


def chunk_bounds(iterations, chunks=WINDOW_CHUNKS):
    """Cumulative iteration counts at the ends of the chunks (as many chunks as iterations when fewer)."""
    chunks = max(1, min(int(chunks), int(iterations)))
    return [round(iterations * (j + 1) / chunks) for j in range(chunks)]


def run_lanes(torch, lanes, iterations, chunks=WINDOW_CHUNKS, on_started=None):
    """Run `iterations` units on every lane at once; per lane the list of chunk (iterations, seconds).

    A lane gets another batch whenever it holds fewer than BATCHES_IN_FLIGHT
    unfinished batches; when every lane is full the host waits for the oldest
    batch of one lane, taking the lanes in turn, so that a fast GPU is topped
    up as soon as it has room and never waits for a slow one.  `on_started`
    is called once every lane has work queued, with a mapping from each
    lane's GPU index to a function that tells whether that lane's work is done.
    """
    import collections

    bounds = chunk_bounds(iterations, chunks)
    state = []
    for lane in lanes:
        events = [torch.cuda.Event(enable_timing=True) for _ in range(len(bounds) + 1)]
        state.append({"events": events, "done": 0, "next": 0, "marks": collections.deque()})
    for lane, lane_state in zip(lanes, state):
        lane_state["events"][0].record(lane.stream)
    started = False
    turn = 0
    while True:
        launched = False
        unfinished = []
        for n, (lane, lane_state) in enumerate(zip(lanes, state)):
            marks = lane_state["marks"]
            while marks and marks[0].query():
                marks.popleft()
            done = lane_state["done"]
            if done >= iterations:
                continue
            unfinished.append(n)
            if len(marks) >= BATCHES_IN_FLIGHT:
                continue
            bound = bounds[lane_state["next"]]
            count = min(LAUNCH_BATCH, bound - done)
            with torch.cuda.stream(lane.stream), _lane_context(lane):
                for _ in range(count):
                    lane.operation()
            done += count
            lane_state["done"] = done
            if done == bound:
                lane_state["next"] += 1
                lane_state["events"][lane_state["next"]].record(lane.stream)
            mark = torch.cuda.Event()
            mark.record(lane.stream)
            marks.append(mark)
            launched = True
        if not started and on_started is not None:
            started = True
            on_started({lane.index: _lane_finished(lane_state, len(bounds))
                        for lane, lane_state in zip(lanes, state)})
        if not unfinished:
            break
        if not launched:
            n = unfinished[turn % len(unfinished)]
            turn += 1
            state[n]["marks"][0].synchronize()
    results = []
    for lane_state in state:
        events = lane_state["events"]
        events[-1].synchronize()
        previous = 0
        chunks_out = []
        for j, bound in enumerate(bounds):
            chunks_out.append((bound - previous, events[j].elapsed_time(events[j + 1]) / 1000.0))
            previous = bound
        results.append(chunks_out)
    return results


def _lane_finished(lane_state, chunk_count):
    def finished():
        # The last event counts only once recorded: an unrecorded event reports itself complete.
        return lane_state["next"] >= chunk_count and lane_state["events"][-1].query()

    return finished


def _cv_pct(rates):
    """Coefficient of variation of the chunk rates in percent (None with fewer than two)."""
    if len(rates) < 2:
        return None
    mean = sum(rates) / len(rates)
    if mean <= 0:
        return None
    variance = sum((r - mean) ** 2 for r in rates) / (len(rates) - 1)
    return round(math.sqrt(variance) / mean * 100.0, 2)


def _window_sampler(indices):
    """A sampler of the GPUs of one timed window, or None when telemetry is unavailable."""
    try:
        import accelerator_monitoring

        return accelerator_monitoring.WindowSampler(get_accelerator_handle(), indices)
    except Exception as e:
        warnings.warn(f"Measurement conditions unavailable: {e}")
        return None


def measure_window(torch, lanes, iterations, ops_per_unit, details=None, unit=1e12, chunks=WINDOW_CHUNKS):
    """Time `iterations` units on every lane together; the summed rate in TFLOPS (or GB/s with byte counts).

    Each lane's rate is its own work over its own first-to-last event time;
    the figure is their sum.  `details` (a dict) receives the spread of the
    chunk rates ("cv_pct"), the per-GPU conditions of the window and the peak
    power drawn in it (the sum of the GPUs' highest readings).
    """
    sampler = _window_sampler([lane.index for lane in lanes]) if details is not None else None
    try:
        chunks = run_lanes(torch, lanes, iterations, chunks, on_started=sampler.begin if sampler else None)
    finally:
        if sampler is not None:
            sampler.end()
    total = 0.0
    chunk_rates = [0.0] * len(chunks[0])
    for lane_chunks in chunks:
        seconds = sum(s for _, s in lane_chunks)
        total += ops_per_unit * iterations / seconds / unit
        for j, (units, s) in enumerate(lane_chunks):
            chunk_rates[j] += ops_per_unit * units / s / unit
    if details is not None:
        details["cv_pct"] = _cv_pct(chunk_rates)
        if sampler is not None:
            conditions = [sampler.conditions(lane.index) for lane in lanes]
            peaks = [c["power_w_max"] for c in conditions]
            details["peak_power_w"] = sum(peaks) if peaks and all(p is not None for p in peaks) else None
            details["conditions"] = conditions[0] if len(conditions) == 1 else {
                "per_gpu": {str(lane.index): c for lane, c in zip(lanes, conditions)}}
    return total


def _fp8_operation(torch, a, b, scale_a, scale_b):
    return lambda: torch._scaled_mm(a, b, scale_a=scale_a, scale_b=scale_b, out_dtype=torch.float16)


def benchmark_flops(tensor_type, iterations, size=MATRIX_SIZE, details=None):
    """Matrix-multiply TFLOPS of the visible GPU; None when the GPU lacks the precision, -1.0 on failure."""
    torch = _torch()
    is_fp8 = _is_fp8(torch, tensor_type)
    try:
        _allow_fast_math(torch)
        capability = torch.cuda.get_device_capability(0)
        if capability[0] >= 9:
            torch.backends.cuda.matmul.allow_fp16_reduced_precision_reduction = True
        size = get_tensor_core_size(size, tensor_type)
        if is_fp8:
            fp8 = _fp8_type_for(torch, 0)
            if fp8 is None:
                return None
            operation = _fp8_operation(torch, *_fp8_operands(torch, size, "cuda", fp8))
        else:
            a = _random_matrix(torch, size, tensor_type)
            b = _random_matrix(torch, size, tensor_type)

            def operation():
                return torch.matmul(a, b)

        warmup = 25 if (capability[0] >= 9 or is_fp8) else 10
        for _ in range(warmup):
            operation()
        torch.cuda.synchronize()
        if details is not None and tensor_type == torch.float32:
            details["fp32_math_mode"] = fp32_math_mode(torch, 0)
        lanes = [Lane(0, torch.cuda.current_stream(0), operation)]
        return measure_window(torch, lanes, iterations, _matmul_ops(size), details)
    except Exception as e:
        warnings.warn(f"FLOPS benchmark with {tensor_type=}, {iterations=}, {size=} failed: {e}")
        return -1.0


def benchmark_fp32_vector(iterations, size=MATRIX_SIZE, details=None):
    """FP32 multiply on the general-purpose pipeline (TF32 off)."""
    torch = _torch()
    try:
        with _tf32_off(torch):
            size = get_tensor_core_size(size, torch.float32)
            a = _random_matrix(torch, size, torch.float32)
            b = _random_matrix(torch, size, torch.float32)
            for _ in range(10):
                torch.matmul(a, b)
            torch.cuda.synchronize()
            lanes = [Lane(0, torch.cuda.current_stream(0), lambda: torch.matmul(a, b))]
            return measure_window(torch, lanes, iterations, _matmul_ops(size), details)
    except Exception as e:
        warnings.warn(f"FP32 vector benchmark failed: {e}")
        return -1.0


def _fp16_autocast(torch):
    return lambda: torch.autocast(device_type="cuda", dtype=torch.float16)


def benchmark_mixed_precision(iterations, size=MATRIX_SIZE, details=None):
    """FP32 inputs multiplied under FP16 automatic mixed precision."""
    torch = _torch()
    try:
        _set_tf32(torch, True)
        size = get_tensor_core_size(size, torch.float16)
        with torch.autocast(device_type="cuda", dtype=torch.float16):
            a = torch.randn(size, size, device="cuda", dtype=torch.float32)
            b = torch.randn(size, size, device="cuda", dtype=torch.float32)
            for _ in range(10):
                torch.matmul(a, b)
            torch.cuda.synchronize()
        lanes = [Lane(0, torch.cuda.current_stream(0), lambda: torch.matmul(a, b), _fp16_autocast(torch))]
        return measure_window(torch, lanes, iterations, _matmul_ops(size), details)
    except Exception as e:
        warnings.warn(f"Mixed precision benchmark failed: {e}")
        return -1.0


def run_gp_progression(measure, step_cap_s=None):
    """Double the iteration count until one step lasts at least half the step cap.

    `measure(iterations)` returns TFLOPS, None (unsupported) or a negative
    number (failed).  The last step's value is returned.
    """
    cap = GP_MAX_STEP_DURATION_S if step_cap_s is None else step_cap_s
    iterations = GP_BASE_ITERATIONS
    first = True
    while True:
        started = time.monotonic()
        value = measure(iterations)
        duration = time.monotonic() - started
        if value is None:
            return None if first else -1.0
        if value < 0:
            return -1.0
        if duration * 2 >= cap or iterations >= GP_MAX_ITERATIONS:
            return value
        iterations *= GP_RATIO
        first = False


def gp_result_fields(value):
    if value is None or value == -1.0:
        return value
    return round(value, 2)


def tflops_composite(fp32, fp16, bf16, mixed):
    values = (fp32, fp16, bf16, mixed)
    if any(v is None or v == -1.0 for v in values):
        return None
    return round((2 * fp32 + fp16 + bf16 + mixed) / 4, 2)


def scalable_memory_sizes_mb(largest_bytes):
    """The sweep's sizes in MiB for a largest allowed size in bytes."""
    sizes = []
    for size_mb in SCALABLE_FIXED_SIZES_MB:
        if size_mb * MIB > largest_bytes:
            return sizes
        sizes.append(size_mb)
    size_mb = 128
    while size_mb * MIB <= largest_bytes:
        sizes.append(size_mb)
        size_mb *= 2
    return sizes


def _largest_power_of_two_at_most(value):
    value = int(value)
    if value < 1:
        return 0
    return 1 << (value.bit_length() - 1)


def benchmark_scalable_memory(handle, num_copies=100, runs=5):
    """Device-memory copy bandwidth over a sweep of buffer sizes on device 0."""
    sizes_out, bandwidth_out = [], []
    try:
        torch = _torch()
        l2_bytes = handle.get_l2_cache_size_bytes(0) or 0
        torch.cuda.set_device(0)
        torch.cuda.synchronize()
        torch.cuda.empty_cache()
        free_bytes, _ = torch.cuda.mem_get_info()
        largest = _largest_power_of_two_at_most(free_bytes // 2)
        if largest == 0:
            warnings.warn("Not enough GPU memory for scalable memory benchmark")
            return [], []
        for size_mb in scalable_memory_sizes_mb(largest):
            size_bytes = size_mb * MIB
            elements = size_bytes // 4
            if l2_bytes and size_bytes:
                pairs = min(256, max(1, math.ceil(2 * l2_bytes / size_bytes)))
            else:
                pairs = 1
            free_now, _ = torch.cuda.mem_get_info()
            if free_now < 2 * size_bytes:
                break
            pairs = min(pairs, max(1, free_now // (2 * size_bytes)))
            sources, destinations = [], []
            try:
                for _ in range(pairs):
                    sources.append(torch.rand(elements, device="cuda", dtype=torch.float32))
                    destinations.append(torch.empty(elements, device="cuda", dtype=torch.float32))
                for k in range(10):
                    destinations[k % pairs].copy_(sources[k % pairs])
                torch.cuda.synchronize()
                results = []
                for _ in range(runs):

                    def copies():
                        for k in range(num_copies):
                            destinations[k % pairs].copy_(sources[k % pairs])

                    elapsed = _timed(torch, copies, 1)
                    results.append(2 * elements * 4 * num_copies / elapsed / 1e9)
                sizes_out.append(size_mb)
                bandwidth_out.append(round(sum(results) / len(results), 2))
            except RuntimeError as e:
                warnings.warn(f"Scalable memory benchmark failed at {size_mb} MB: {e}")
                break
            finally:
                del sources, destinations
                torch.cuda.empty_cache()
    except Exception as e:
        warnings.warn(f"Scalable memory benchmark failed: {e}")
    return sizes_out, bandwidth_out


HOST_TRANSFER_LOCK_ENV = "KESTRUN_HOST_TRANSFER_LOCK"
HOST_TRANSFER_LOCK_MAX_WAIT_S = 900
HOST_TRANSFER_SAMPLES = 3
HOST_TRANSFER_COPIES = 4
SYSFS_PCI_DEVICES = "/sys/bus/pci/devices"
SYSFS_NODES = "/sys/devices/system/node"


def _host_transfer_lock_path():
    return os.environ.get(HOST_TRANSFER_LOCK_ENV) or os.path.join(tempfile.gettempdir(), "kestrun-host-transfer.lock")


@contextlib.contextmanager
def host_transfer_lock(path=None, poll_s=0.01, max_wait_s=HOST_TRANSFER_LOCK_MAX_WAIT_S):
    """Hold the host-wide lock of host<->device tests; yields whether it is held.

    The per-GPU workers run at the same time, and GPUs behind one PCIe switch
    share its uplink, so their transfer tests must not overlap. The lock is
    polled (never a blocking wait) so that a holder that never lets go costs at
    most `max_wait_s`, after which the test runs unserialised with a warning.
    """
    path = path or _host_transfer_lock_path()
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError as e:
        warnings.warn(f"Host transfer lock {path} unavailable, transfers not serialised: {e}")
        yield False
        return
    try:
        deadline = time.monotonic() + max_wait_s
        held = False
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                held = True
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    warnings.warn(f"Host transfer lock {path} still held after {max_wait_s} s; measuring anyway")
                    break
                time.sleep(poll_s)
        try:
            yield held
        finally:
            if held:
                fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        os.close(fd)


def parse_cpu_list(text):
    """CPU numbers of a sysfs CPU list ("0-3,8,10-11"); an empty set when unreadable."""
    cpus = set()
    for piece in str(text).strip().split(","):
        piece = piece.strip()
        if not piece:
            continue
        try:
            if "-" in piece:
                low, high = (int(part) for part in piece.split("-", 1))
                if low > high or high - low > 65536:
                    return set()
                cpus.update(range(low, high + 1))
            else:
                cpus.add(int(piece))
        except ValueError:
            return set()
    return cpus


def gpu_numa_locality(pci_address, root=None):
    """(NUMA node or None, set of local CPUs) of a PCI device from sysfs."""
    if not pci_address:
        return None, set()
    base = os.path.join(root or SYSFS_PCI_DEVICES, pci_address)

    def read(name):
        try:
            with open(os.path.join(base, name), "r", encoding="ascii") as handle:
                return handle.read(4096).strip()
        except (OSError, UnicodeDecodeError):
            return None

    node = read("numa_node")
    try:
        node = int(node) if node is not None else None
    except ValueError:
        node = None
    if node is not None and node < 0:
        node = None
    return node, parse_cpu_list(read("local_cpulist") or "")


def cpus_numa_node(cpus, root=None):
    """The NUMA node holding every one of `cpus` (sysfs node*/cpulist), or None."""
    base = root or SYSFS_NODES
    if not cpus:
        return None
    try:
        names = os.listdir(base)
    except OSError:
        return None
    for name in names:
        if not name.startswith("node") or not name[4:].isdigit():
            continue
        try:
            with open(os.path.join(base, name, "cpulist"), "r", encoding="ascii") as handle:
                node_cpus = parse_cpu_list(handle.read(4096))
        except (OSError, UnicodeDecodeError):
            continue
        if set(cpus) <= node_cpus:
            return int(name[4:])
    return None


def _allowed_cpus():
    try:
        return set(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return set()


@contextlib.contextmanager
def bound_to_cpus(cpus):
    """Run the block on `cpus` (those of them this thread may use); the old affinity comes back after."""
    try:
        previous = os.sched_getaffinity(0)
    except (AttributeError, OSError):
        yield False
        return
    wanted = set(cpus) & set(previous)
    if not wanted or wanted == set(previous):
        yield False
        return
    try:
        os.sched_setaffinity(0, wanted)
    except OSError as e:
        warnings.warn(f"Could not bind to the GPU's local CPUs: {e}")
        yield False
        return
    try:
        yield True
    finally:
        try:
            os.sched_setaffinity(0, previous)
        except OSError as e:
            warnings.warn(f"Could not restore the CPU affinity: {e}")


def _median_and_spread(samples):
    ordered = sorted(samples)
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    spread = 100.0 * (ordered[-1] - ordered[0]) / median if median > 0 else None
    return median, spread


def benchmark_host_device_bandwidth(handle=None, copies=HOST_TRANSFER_COPIES, samples=HOST_TRANSFER_SAMPLES,
                                    lock_path=None):
    """Host->device and device->host rates of this worker's GPU through a pinned buffer on its NUMA node.

    The worker is bound to the GPU's local CPUs while it allocates the buffer, so
    the pages land on the GPU's node; the timed copies run under the host-wide
    transfer lock (the wait is not timed), after one warm-up copy each way; each
    direction reports the median of `samples` timed runs and their spread.
    The PCIe link is read while the warm-up copy back to the host is in
    flight: an idle GPU may report a lower generation or width than its link
    trained at.
    """
    torch = _torch()
    figures = {"h2d": None, "d2h": None, "numa_node": None, "gpu_numa_node": None, "h2d_spread_pct": None,
               "d2h_spread_pct": None, "h2d_cv_pct": None, "d2h_cv_pct": None, "pcie_link": None}
    try:
        index = torch.cuda.current_device()
        address = handle.get_pci_bus_id(index) if handle is not None else None
        node, local_cpus = gpu_numa_locality(address)
        figures["gpu_numa_node"] = node
        elements = HOST_TRANSFER_ELEMENTS
        with bound_to_cpus(local_cpus) as bound:
            allowed = _allowed_cpus()
            host = torch.empty(elements, dtype=torch.float32, pin_memory=True)
        # The pages land on the node of the CPUs the allocating thread ran on:
        # the GPU's when it was bound to (or already confined to) the GPU's
        # local CPUs, else wherever its allowed CPUs are (unknown when they
        # span nodes).
        if node is not None and (bound or (allowed and local_cpus and allowed <= local_cpus)):
            figures["numa_node"] = node
        else:
            figures["numa_node"] = cpus_numa_node(allowed)
        device = torch.empty(elements, dtype=torch.float32, device="cuda")
        torch.cuda.synchronize()
        nbytes = elements * 4 * copies
        with host_transfer_lock(lock_path):
            device.copy_(host, non_blocking=True)
            torch.cuda.synchronize()
            h2d = [nbytes / _timed(torch, lambda: device.copy_(host, non_blocking=True), copies) / 1e9
                   for _ in range(samples)]
            host.copy_(device, non_blocking=True)
            if handle is not None:
                figures["pcie_link"] = handle.get_pcie_link(index)
            torch.cuda.synchronize()
            d2h = [nbytes / _timed(torch, lambda: host.copy_(device, non_blocking=True), copies) / 1e9
                   for _ in range(samples)]
        for key, values in (("h2d", h2d), ("d2h", d2h)):
            median, spread = _median_and_spread(values)
            figures[key] = round(median, 2)
            figures[f"{key}_spread_pct"] = safe_round(spread, 2)
            figures[f"{key}_cv_pct"] = _cv_pct(values)
    except Exception as e:
        warnings.warn(f"Host-device bandwidth benchmark failed: {e}")
        figures.update({"h2d": None, "d2h": None, "h2d_spread_pct": None, "d2h_spread_pct": None,
                        "h2d_cv_pct": None, "d2h_cv_pct": None})
    return figures


def benchmark_kernel_launch_overhead(launches=10000):
    torch = _torch()
    try:
        x = torch.zeros(1, device="cuda")
        torch.cuda.synchronize()
        elapsed_s = _timed(torch, lambda: x.add_(1), launches)
        return elapsed_s * 1000.0 * 1000.0 / launches
    except Exception as e:
        warnings.warn(f"Kernel launch overhead benchmark failed: {e}")
        return None


L2_READ_BYTES_PER_LAUNCH = 2 * 10**9
L2_FALLBACK_BYTES = 2 * MIB


def l2_buffer_bytes(l2_cache_bytes, free_bytes):
    """Size of the L2 test buffer: half the L2 (2 MiB when unknown), at most a tenth of free memory."""
    size = l2_cache_bytes // 2 if l2_cache_bytes and l2_cache_bytes > 0 else L2_FALLBACK_BYTES
    return max(4, min(size, int(free_bytes * 0.1)) // 4 * 4)


def benchmark_l2_cache_bandwidth(launches=10):
    """L2 read bandwidth from long reductions over a buffer half the size of the L2.

    The buffer is viewed as many rows that all alias it (an expanded, stride-0
    dimension), and one summation kernel per launch reads every row: each
    launch re-reads the L2-resident buffer about 2 GB worth, so the kernels,
    not their launches, set the time. Every byte read and written is counted.
    """
    torch = _torch()
    try:
        index = torch.cuda.current_device()
        l2_bytes = int(getattr(torch.cuda.get_device_properties(index), "L2_cache_size", 0) or 0)
        free_bytes, _ = torch.cuda.mem_get_info()
        size_bytes = l2_buffer_bytes(l2_bytes, free_bytes)
        elements = size_bytes // 4
        rows = max(16, min(1 << 16, L2_READ_BYTES_PER_LAUNCH // size_bytes))
        source = torch.rand(elements, device="cuda", dtype=torch.float32)
        view = source.unsqueeze(0).expand(rows, elements)
        sums = torch.empty(rows, device="cuda", dtype=torch.float32)
        for _ in range(2):  # brings the buffer into the L2
            torch.sum(view, dim=1, out=sums)
        torch.cuda.synchronize()
        elapsed = _timed(torch, lambda: torch.sum(view, dim=1, out=sums), launches)
        torch.cuda.synchronize()
        moved = launches * (rows * elements * 4 + rows * 4)
        return moved / elapsed / 1e9
    except Exception as e:
        warnings.warn(f"L2 cache benchmark failed: {e}")
        return None


def _synchronize_all(torch, count):
    for i in range(count):
        torch.cuda.synchronize(i)


def benchmark_flops_aggregate(tensor_type, iterations, size=MATRIX_SIZE, details=None):
    """All GPUs multiplying at once; the sum of the GPUs' rates over the same window."""
    torch = _torch()
    count = torch.cuda.device_count()
    if count == 0:
        return None
    is_fp8 = _is_fp8(torch, tensor_type)
    try:
        _set_tf32(torch, True)
        size = get_tensor_core_size(size, tensor_type)
        lanes = []
        for i in range(count):
            torch.cuda.set_device(i)
            device = f"cuda:{i}"
            if is_fp8:
                fp8 = _fp8_type_for(torch, i)
                if fp8 is None:
                    return None
                operation = _fp8_operation(torch, *_fp8_operands(torch, size, device, fp8))
            else:
                a = _random_matrix(torch, size, tensor_type, device)
                b = _random_matrix(torch, size, tensor_type, device)
                operation = (lambda a=a, b=b: torch.matmul(a, b))
            lanes.append(Lane(i, torch.cuda.Stream(device=i), operation))
        if tensor_type in (torch.float16, torch.bfloat16) or is_fp8:
            _synchronize_all(torch, count)
            time.sleep(0.1)
        _warm_up(torch, lanes)
        _synchronize_all(torch, count)
        if details is not None and tensor_type == torch.float32:
            details["fp32_math_mode"] = fp32_math_mode(torch, 0)
        return round(measure_window(torch, lanes, iterations, 2 * size**3, details), 2)
    except Exception as e:
        warnings.warn(f"Aggregate FLOPS benchmark failed for {tensor_type}: {e}")
        return -1.0


def benchmark_fp32_vector_aggregate(iterations, size=MATRIX_SIZE, details=None):
    torch = _torch()
    try:
        with _tf32_off(torch):
            count = torch.cuda.device_count()
            _synchronize_all(torch, count)
            time.sleep(0.5)
            size = get_tensor_core_size(size, torch.float32)
            lanes = []
            for i in range(count):
                device = f"cuda:{i}"
                a = _random_matrix(torch, size, torch.float32, device)
                b = _random_matrix(torch, size, torch.float32, device)
                lanes.append(Lane(i, torch.cuda.Stream(device=i), lambda a=a, b=b: torch.matmul(a, b)))
            _warm_up(torch, lanes)
            for lane in lanes:
                lane.stream.synchronize()
            return measure_window(torch, lanes, iterations, _matmul_ops(size), details)
    except Exception as e:
        warnings.warn(f"Aggregate FP32 vector benchmark failed: {e}")
        return -1.0


def benchmark_mixed_precision_aggregate(iterations, size=MATRIX_SIZE, details=None):
    """Every GPU multiplying FP32 inputs under FP16 automatic mixed precision, as one GPU does alone."""
    torch = _torch()
    count = torch.cuda.device_count()
    if count == 0:
        return None
    try:
        _set_tf32(torch, True)
        torch.backends.cuda.matmul.allow_fp16_reduced_precision_reduction = True
        size = get_tensor_core_size(size, torch.float16)
        lanes = []
        for i in range(count):
            device = f"cuda:{i}"
            a = torch.randn(size, size, device=device, dtype=torch.float32)
            b = torch.randn(size, size, device=device, dtype=torch.float32)
            lanes.append(Lane(i, torch.cuda.Stream(device=i), lambda a=a, b=b: torch.matmul(a, b),
                              _fp16_autocast(torch)))
            torch.cuda.synchronize(i)
        time.sleep(0.1)
        _synchronize_all(torch, count)
        _warm_up(torch, lanes)
        for lane in lanes:
            lane.stream.synchronize()
        return round(measure_window(torch, lanes, iterations, _matmul_ops(size), details), 2)
    except Exception as e:
        warnings.warn(f"Aggregate mixed precision benchmark failed: {e}")
        return -1.0


def benchmark_memory_aggregate(num_copies=100):
    """Device-memory copy bandwidth of every GPU at once, each GPU timed by its own events."""
    torch = _torch()
    try:
        count = torch.cuda.device_count()
        if count == 0:
            warnings.warn("No CUDA GPUs available.")
            return None
        elements = 256 * MIB
        _synchronize_all(torch, count)
        time.sleep(0.5)
        lanes = []
        for i in range(count):
            try:
                device = f"cuda:{i}"
                source = torch.rand(elements, device=device, dtype=torch.float32)
                destination = torch.empty(elements, device=device, dtype=torch.float32)
                lanes.append(Lane(i, torch.cuda.Stream(device=i),
                                  lambda s=source, d=destination: d.copy_(s)))
            except RuntimeError as e:
                warnings.warn(f"Failed to initialize GPU {i}: {e}")
        if not lanes:
            warnings.warn("No GPUs could be initialized")
            return None
        working = []
        for lane in lanes:
            try:
                with torch.cuda.stream(lane.stream):
                    for _ in range(10):
                        lane.operation()
                torch.cuda.synchronize(lane.index)
                working.append(lane)
            except RuntimeError as e:
                warnings.warn(f"Warmup failed on GPU {lane.index}: {e}")
                working.append(lane)
        _synchronize_all(torch, count)
        try:
            return measure_window(torch, working, num_copies, 2 * 4 * elements, unit=1e9)
        except RuntimeError as e:
            warnings.warn(f"Benchmark iteration failed: {e}")
            return None
    except Exception as e:
        warnings.warn(f"Aggregate memory benchmark failed: {e}")
        return None


def benchmark_host_device_bandwidth_aggregate(rounds=10):
    torch = _torch()
    try:
        count = torch.cuda.device_count()
        if count < 2:
            return None, None
        elements = AGGREGATE_HOST_DEVICE_ELEMENTS
        _synchronize_all(torch, count)
        time.sleep(0.5)
        gpus = []
        for i in range(count):
            host = torch.rand(elements, dtype=torch.float32).pin_memory()
            device = torch.empty(elements, dtype=torch.float32, device=f"cuda:{i}")
            gpus.append((host, device, torch.cuda.Stream(device=i)))
        _synchronize_all(torch, count)

        def transfer(to_device):
            started = time.perf_counter()
            for _ in range(rounds):
                for host, device, stream in gpus:
                    with torch.cuda.stream(stream):
                        if to_device:
                            device.copy_(host, non_blocking=True)
                        else:
                            host.copy_(device, non_blocking=True)
            for _, _, stream in gpus:
                stream.synchronize()
            seconds = time.perf_counter() - started
            return elements * 4 * count * rounds / seconds / 1e9

        h2d = transfer(True)
        _synchronize_all(torch, count)
        d2h = transfer(False)
        return round(h2d, 2), round(d2h, 2)
    except Exception as e:
        warnings.warn(f"Aggregate host-device bandwidth benchmark failed: {e}")
        return None, None


def _bandwidth_label(value, limit):
    return round(value, 2) if value < limit else "unrealistic"


def link_limits_gbs(connection_type):
    """(one-way, two-way) plausibility limits of a pair from its link's generation and link count."""
    peak = nvlink_peak_gbs(connection_type)
    if peak is None:
        return SIMPLEX_LIMIT_GBS, DUPLEX_LIMIT_GBS
    return peak * LINK_PEAK_MARGIN, 2 * peak * LINK_PEAK_MARGIN


def _simplex_bandwidth(torch, src, dst, copies=10):
    elements = P2P_ELEMENTS
    source = torch.rand(elements, device=f"cuda:{src}", dtype=torch.float32)
    target = torch.empty(elements, device=f"cuda:{dst}", dtype=torch.float32)
    torch.cuda.synchronize(src)
    torch.cuda.synchronize(dst)
    with torch.cuda.device(dst):
        for _ in range(3):
            target.copy_(source)
        start = torch.cuda.Event(enable_timing=True)
        end = torch.cuda.Event(enable_timing=True)
        start.record()
        for _ in range(copies):
            target.copy_(source)
        end.record()
        end.synchronize()
    seconds = start.elapsed_time(end) / 1000.0
    return elements * 4 * copies / seconds / 1e9


def _duplex_bandwidth(torch, src, dst, rounds=8):
    elements = P2P_ELEMENTS
    send_src = torch.rand(elements, device=f"cuda:{src}", dtype=torch.float32)
    recv_src = torch.empty(elements, device=f"cuda:{src}", dtype=torch.float32)
    send_dst = torch.rand(elements, device=f"cuda:{dst}", dtype=torch.float32)
    recv_dst = torch.empty(elements, device=f"cuda:{dst}", dtype=torch.float32)
    stream_src = torch.cuda.Stream(device=src)
    stream_dst = torch.cuda.Stream(device=dst)

    def exchange():
        with torch.cuda.stream(stream_src):
            recv_src.copy_(send_dst, non_blocking=True)
        with torch.cuda.stream(stream_dst):
            recv_dst.copy_(send_src, non_blocking=True)

    for _ in range(3):
        exchange()
        stream_src.synchronize()
        stream_dst.synchronize()
    with torch.cuda.device(src):
        start = torch.cuda.Event(enable_timing=True)
        end = torch.cuda.Event(enable_timing=True)
        start.record()
        for _ in range(rounds):
            exchange()
        # Both directions must have finished before the closing event.
        stream_src.synchronize()
        stream_dst.synchronize()
        torch.cuda.synchronize()
        end.record()
        end.synchronize()
    seconds = start.elapsed_time(end) / 1000.0
    return elements * 4 * rounds * 2 / seconds / 1e9


def benchmark_gpu_to_gpu_bandwidth(handle):
    torch = _torch()
    count = torch.cuda.device_count()
    if count < 2:
        return None
    matrix = {}
    for src in range(count):
        for dst in range(src + 1, count):
            key = f"gpu{src}_to_gpu{dst}"
            entry = {"connection_type": handle.get_connection_type(src, dst)}
            simplex_limit, duplex_limit = link_limits_gbs(entry["connection_type"])
            matrix[key] = entry
            try:
                forward = torch.cuda.can_device_access_peer(src, dst)
            except Exception:
                forward = False
            if not forward:
                entry["simplex_gbs"] = "no_p2p"
                entry["duplex_gbs"] = "no_p2p"
                continue
            try:
                entry["simplex_gbs"] = _bandwidth_label(_simplex_bandwidth(torch, src, dst), simplex_limit)
            except Exception as e:
                warnings.warn(f"Simplex benchmark failed for {key}: {e}")
                entry["simplex_gbs"] = "error"
            try:
                backward = torch.cuda.can_device_access_peer(dst, src)
            except Exception:
                backward = False
            if not backward:
                entry["duplex_gbs"] = "no_bidirectional_access"
            else:
                try:
                    entry["duplex_gbs"] = _bandwidth_label(_duplex_bandwidth(torch, src, dst), duplex_limit)
                except Exception as e:
                    warnings.warn(f"Duplex benchmark failed for {key}: {e}")
                    entry["duplex_gbs"] = "error"
            try:
                torch.cuda.empty_cache()
            except Exception:
                pass
    return matrix


COLLECTIVE_MIN_BYTES = 64 * MIB
COLLECTIVE_MAX_BYTES = 8 * 1024 * MIB


def collective_sizes(free_bytes):
    """Message sizes of the collective sweep: powers of two from 64 MiB up to 8 GiB or a quarter of free memory.

    Bus bandwidth keeps rising with the message size until the fixed cost of a
    collective no longer shows; the published figures are taken at 8 GB.
    """
    limit = _largest_power_of_two_at_most(max(min(COLLECTIVE_MAX_BYTES, free_bytes // 4), MIB))
    sizes = []
    size = min(COLLECTIVE_MIN_BYTES, limit)
    while size <= limit:
        sizes.append(size)
        size *= 2
    return sizes


def _collective_worker(rank, world_size, method, results, sizes=(COLLECTIVE_BYTES,), cold=2, timed=5):
    """One rank of the collective benchmark; puts its bus bandwidth per message size into `results`."""
    import torch
    import torch.distributed as dist

    install_warning_format()
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = "29500"
    torch.cuda.set_device(rank)
    dist.init_process_group(backend="nccl", init_method="env://", world_size=world_size, rank=rank)
    try:
        per_size = []
        for size in sizes:
            tensor = torch.full((size // 4,), float(rank + 1), device=f"cuda:{rank}", dtype=torch.float32)

            def operation():
                if method == "all_reduce":
                    dist.all_reduce(tensor)
                else:
                    dist.broadcast(tensor, src=0)

            for _ in range(cold):
                dist.barrier()
                torch.cuda.synchronize()
                operation()
                torch.cuda.synchronize()
                dist.barrier()
            times = []
            for _ in range(timed):
                dist.barrier()
                torch.cuda.synchronize()
                started = time.monotonic()
                operation()
                torch.cuda.synchronize()
                times.append(time.monotonic() - started)
                dist.barrier()
            algorithm_bw = size / (sum(times) / len(times)) / 1e9
            bus_bw = algorithm_bw * 2 * (world_size - 1) / world_size if method == "all_reduce" else algorithm_bw
            per_size.append((size, bus_bw))
            del tensor
            torch.cuda.empty_cache()
        results.put(per_size)
    finally:
        dist.destroy_process_group()


def best_bus_bandwidth(per_rank):
    """(bus bandwidth, message size) of the size whose rank-averaged bus bandwidth is highest, or (None, None)."""
    by_size = {}
    for ranks_sizes in per_rank:
        for size, value in ranks_sizes:
            by_size.setdefault(size, []).append(value)
    best = None
    for size, values in sorted(by_size.items()):
        if len(values) != len(per_rank):
            continue
        mean = sum(values) / len(values)
        if best is None or mean > best[0]:
            best = (mean, size)
    return best if best is not None else (None, None)


def benchmark_nccl_bandwidth(method="all_reduce"):
    """Best bus bandwidth of the collective over the size sweep, and its message size: (GB/s, bytes)."""
    torch = _torch()
    count = torch.cuda.device_count()
    if count < 2:
        return None, None
    if method not in ("all_reduce", "broadcast"):
        warnings.warn(f"NCCL Method: {method} not supported yet")
        return None, None
    try:
        import torch.multiprocessing as mp

        free_bytes = min(torch.cuda.mem_get_info(i)[0] for i in range(count))
        sizes = collective_sizes(free_bytes)
        results = multiprocessing.get_context("spawn").SimpleQueue()
        mp.spawn(_collective_worker, args=(count, method, results, sizes), nprocs=count, join=True)
        per_rank = []
        while not results.empty():
            per_rank.append(results.get())
        if not per_rank:
            return None, None
        return best_bus_bandwidth(per_rank)
    except Exception as e:
        warnings.warn(f"mp.spawn failed: {e}")
        return None, None


def get_total_energy_mj(handle, count):
    """Every GPU's energy counter (NVIDIA only), then a one-second settle."""
    readings = []
    if isinstance(handle, NvidiaAcceleratorHandle):
        readings = [handle.get_total_energy_mj(i) for i in range(count)]
    time.sleep(1)
    return readings


def energy_figures(start_mj, end_mj, wall_start, wall_end):
    """(energy in Wh, average power in W) from two counter readings, or (None, None)."""
    if not start_mj or not end_mj or len(start_mj) != len(end_mj):
        return None, None
    # A failed counter read is -1; a difference with it would be meaningless.
    if any(v is None or v < 0 for v in list(start_mj) + list(end_mj)):
        return None, None
    delta = sum(end - start for start, end in zip(start_mj, end_mj))
    seconds = wall_end - wall_start
    energy_wh = delta / 3.6e6
    power_w = (delta / 1000.0) / seconds if seconds > 0 else None
    return safe_round(energy_wh, 2), safe_round(power_w, 2)


def _rest():
    time.sleep(INTER_PRECISION_REST_S)


def _per_peak_watt(value, power):
    if value is None or value == -1.0 or power is None or power <= 0:
        return None
    return round(value / power, 3)


PRECISION_FIGURES = ("fp32_tflops", "fp32_vector_tflops", "fp16_tflops", "bf16_tflops", "fp8_tflops",
                     "mixed_precision_tflops")


def _progressed(measure):
    """The progression of `measure` (iterations, details) → (emitted value, details of the last step)."""
    last = {}

    def step(iterations):
        details = {}
        value = measure(iterations, details)
        last.clear()
        last.update(details)
        return value

    value = gp_result_fields(run_gp_progression(step))
    return value, (dict(last) if isinstance(value, (int, float)) and value > 0 else {})


def _progressed_precisions(torch, flops, fp32_vector, mixed, only=None):
    """The six progressed figures, the composite, and per figure the details of its reported window.

    `only` (a set of figure names) measures just those figures, without the composite.
    """
    fp8 = _fp8_dtype(torch) or getattr(torch, "float8_e4m3fnuz", None)
    measures = {
        "fp32_tflops": lambda it, d: flops(torch.float32, it, details=d),
        "fp32_vector_tflops": lambda it, d: fp32_vector(it, details=d),
        "fp16_tflops": lambda it, d: flops(torch.float16, it, details=d),
        "bf16_tflops": lambda it, d: flops(torch.bfloat16, it, details=d),
        "fp8_tflops": None if fp8 is None else (lambda it, d: flops(fp8, it, details=d)),
        "mixed_precision_tflops": lambda it, d: mixed(it, details=d),
    }
    values, details = {}, {}
    for n, key in enumerate(key for key in PRECISION_FIGURES if only is None or key in only):
        if n:
            _rest()
        if measures[key] is None:
            values[key], details[key] = None, {}
        else:
            values[key], details[key] = _progressed(measures[key])
    if only is None:
        values["tflops_composite"] = tflops_composite(
            values["fp32_tflops"], values["fp16_tflops"], values["bf16_tflops"], values["mixed_precision_tflops"]
        )
    return values, details


XF32_MIN_SPEEDUP = 1.5


def _measured(value):
    return isinstance(value, (int, float)) and value > 0


def window_fields(values, details):
    """What says how each figure was obtained: the TF32 name of the FP32 figure, chunk spreads, conditions."""
    mode = details.get("fp32_tflops", {}).get("fp32_math_mode")
    fp32, vector = values.get("fp32_tflops"), values.get("fp32_vector_tflops")
    if mode == "xf32" and _measured(fp32) and _measured(vector) and fp32 < XF32_MIN_SPEEDUP * vector:
        # Whether ROCm multiplies FP32 through XF32 depends on how PyTorch was
        # built; a rate no better than with the fast mode off says it did not.
        mode = "ieee"
    measured = [key for key in PRECISION_FIGURES if key in details]
    fields = {}
    if "fp32_tflops" in details:
        fields["tf32_tflops"] = fp32 if mode in ("tf32", "xf32") else None
        fields["fp32_math_mode"] = mode
    for key in measured:
        fields[f"{key}_cv_pct"] = details[key].get("cv_pct")
    fields["measurement_conditions"] = {key: details[key]["conditions"]
                                        for key in measured if details[key].get("conditions")}
    return fields


# Figures a worker can measure on their own ("tf32_tflops" is the FP32 multiply with TF32 on;
# the two host copy directions are measured together).
HOST_COPY_FIGURES = ("host_to_device_bandwidth_gbs", "device_to_host_bandwidth_gbs")
SELECTABLE_FIGURES = PRECISION_FIGURES + ("tf32_tflops",) + HOST_COPY_FIGURES


def parse_figure_selection(text):
    """The precision figures named in a comma-separated list; ValueError on an unknown or empty one."""
    names = [name.strip() for name in text.split(",")]
    if not names or any(not name for name in names):
        raise ValueError(f"empty figure name in {text!r}")
    unknown = [name for name in names if name not in SELECTABLE_FIGURES]
    if unknown:
        raise ValueError(f"cannot measure {', '.join(unknown)} alone (choose from {', '.join(SELECTABLE_FIGURES)})")
    return {"fp32_tflops" if name == "tf32_tflops" else name for name in names}


def host_copy_fields(transfers):
    """The result members of one host<->device measurement."""
    return {
        "host_to_device_bandwidth_gbs": transfers["h2d"],
        "device_to_host_bandwidth_gbs": transfers["d2h"],
        "host_to_device_bandwidth_spread_pct": transfers["h2d_spread_pct"],
        "device_to_host_bandwidth_spread_pct": transfers["d2h_spread_pct"],
        "host_to_device_bandwidth_cv_pct": transfers["h2d_cv_pct"],
        "device_to_host_bandwidth_cv_pct": transfers["d2h_cv_pct"],
        "host_buffer_numa_node": transfers["numa_node"],
        "gpu_numa_node": transfers["gpu_numa_node"],
        "pcie_link_under_load": transfers["pcie_link"],
    }


def run_selected_figures(handle, only):
    """Only the figures of `only` on the one visible GPU: each precision through its own progression, and
    both host copy directions when either is asked for."""
    if not os.environ.get("CUDA_VISIBLE_DEVICES", "").strip():
        raise RuntimeError("measuring selected figures needs CUDA_VISIBLE_DEVICES to name one GPU")
    torch = _torch()
    torch.manual_seed(42)
    torch.cuda.empty_cache()
    torch.cuda.synchronize()
    result = {"gpu_id": handle.get_device_id(0), "measured_figures": sorted(only)}
    precision_figures = {key for key in only if key in PRECISION_FIGURES}
    if precision_figures:
        precisions, details = _progressed_precisions(
            torch, benchmark_flops, benchmark_fp32_vector, benchmark_mixed_precision, precision_figures)
        result.update(precisions)
        result.update(window_fields(precisions, details))
    if any(key in only for key in HOST_COPY_FIGURES):
        result.update(host_copy_fields(benchmark_host_device_bandwidth(handle)))
    return result


def run_benchmarks(handle, gpu_count):
    import numpy as np

    torch = _torch()
    torch.manual_seed(42)
    np.random.seed(42)
    energy_start = get_total_energy_mj(handle, gpu_count)
    wall_start = time.time()
    aggregate = not os.environ.get("CUDA_VISIBLE_DEVICES", "").strip()
    if aggregate:
        torch.cuda.empty_cache()
        _synchronize_all(torch, gpu_count)
        precisions, details = _progressed_precisions(
            torch, benchmark_flops_aggregate, benchmark_fp32_vector_aggregate, benchmark_mixed_precision_aggregate
        )
        memory = benchmark_memory_aggregate(100)
        h2d, d2h = benchmark_host_device_bandwidth_aggregate()
        matrix = benchmark_gpu_to_gpu_bandwidth(handle)
        allreduce, allreduce_size = benchmark_nccl_bandwidth("all_reduce")
        broadcast, broadcast_size = benchmark_nccl_bandwidth("broadcast")
        clocks = handle.get_clocks(0)
        energy_end = get_total_energy_mj(handle, gpu_count)
        wall_end = time.time()
        energy_wh, power_w = energy_figures(energy_start, energy_end, wall_start, wall_end)

        def peak(key):
            return details[key].get("peak_power_w")

        result = {"gpu_id": "aggregate"}
        result.update(precisions)
        result.update(
            {
                "memory_bandwidth_gbs": safe_round(memory, 2),
                "host_to_device_bandwidth_gbs": h2d,
                "device_to_host_bandwidth_gbs": d2h,
                "broadcast_bandwidth_gbs": safe_round(broadcast, 2),
                "allreduce_bandwidth_gbs": safe_round(allreduce, 2),
                "broadcast_size_bytes": broadcast_size,
                "allreduce_size_bytes": allreduce_size,
                "fp32_tflops_per_peak_watt": _per_peak_watt(precisions["fp32_tflops"], peak("fp32_tflops")),
                "fp16_tflops_per_peak_watt": _per_peak_watt(precisions["fp16_tflops"], peak("fp16_tflops")),
                "fp8_tflops_per_peak_watt": _per_peak_watt(precisions["fp8_tflops"], peak("fp8_tflops")),
                "gpu_bandwidth_matrix": matrix,
                "gpu_clocks": clocks,
                "energy_consumption_wh": energy_wh,
                "average_power_watts_hw": power_w,
            }
        )
        result.update(window_fields(precisions, details))
        return result

    torch.cuda.empty_cache()
    torch.cuda.synchronize()
    precisions, details = _progressed_precisions(
        torch, benchmark_flops, benchmark_fp32_vector, benchmark_mixed_precision)
    sizes, bandwidths = benchmark_scalable_memory(handle)
    transfers = benchmark_host_device_bandwidth(handle)
    launch_us = benchmark_kernel_launch_overhead()
    l2 = benchmark_l2_cache_bandwidth()
    energy_end = get_total_energy_mj(handle, gpu_count)
    wall_end = time.time()
    clocks = handle.get_clocks(0)
    energy_wh, power_w = energy_figures(energy_start, energy_end, wall_start, wall_end)
    result = {"gpu_id": handle.get_device_id(0)}
    result.update(precisions)
    result.update(
        {
            "scalable_memory_sizes_mb": sizes,
            "scalable_memory_bandwidth_gbs": bandwidths,
            "memory_bandwidth_gbs": bandwidths[-1] if bandwidths else None,
            "kernel_launch_overhead_us": safe_round(launch_us, 2),
            "l2_bandwidth_gbs": safe_round(l2, 2),
            "gpu_clocks": clocks,
            "energy_consumption_wh": energy_wh,
            "average_power_watts_hw": power_w,
        }
    )
    result.update(host_copy_fields(transfers))
    result.update(window_fields(precisions, details))
    return result


def json_ready(value, non_finite):
    """Plain JSON values: NumPy scalars unwrapped, non-finite floats through `non_finite`."""
    if isinstance(value, dict):
        return {str(k): json_ready(v, non_finite) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(v, non_finite) for v in value]
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if hasattr(value, "item") and not isinstance(value, (int, float)):
        try:
            value = value.item()
        except Exception:
            return str(value)
    if isinstance(value, float) and not math.isfinite(value):
        return non_finite(value)
    if isinstance(value, (int, float)):
        return value
    return str(value)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Kestrun GPU benchmark (per-GPU / aggregate / thermal).")
    parser.add_argument(
        "--thermal-only",
        action="store_true",
        help="Run only the thermal benchmark across all visible GPUs.",
    )
    parser.add_argument(
        "--benchmark-preset",
        default=None,
        help="Named preset (e.g. ci_short, vettrix) selecting a config bundle.",
    )
    parser.add_argument(
        "--figures",
        default=None,
        help="Measure only these precision figures (comma-separated, e.g. bf16_tflops,fp8_tflops) "
             "on the one visible GPU.",
    )
    args = parser.parse_args(argv)
    only = None
    if args.figures is not None:
        if args.thermal_only:
            parser.error("--figures and --thermal-only exclude each other")
        try:
            only = parse_figure_selection(args.figures)
        except ValueError as e:
            parser.error(str(e))

    def measure():
        handle = get_accelerator_handle()
        torch = _torch()
        if args.thermal_only:
            import thermal_benchmark

            summary = thermal_benchmark.collect_thermal_summary(torch, handle, args.benchmark_preset)
            return json.dumps({"thermal": json_ready(summary, str)}, indent=2, allow_nan=False)
        if only is not None:
            result = run_selected_figures(handle, only)
        else:
            result = run_benchmarks(handle, torch.cuda.device_count())
        result["benchmark_version"] = KESTRUN_VERSION
        return json.dumps(json_ready(result, lambda v: None), indent=2, allow_nan=False)

    return emit_document(measure, "main")


if __name__ == "__main__":
    sys.exit(main())
