"""Simulated torch.cuda: devices as the process sees them, streams, events, memory."""

import contextlib
import math
import os
import types

import gpusim

from . import _thread_state


class OutOfMemoryError(RuntimeError):
    pass


def _visible_devices():
    """The Devices this process sees, in CUDA numbering (CUDA_DEVICE_ORDER and CUDA_VISIBLE_DEVICES honoured)."""
    machine = gpusim.machine()
    if machine.fault("cuda_unavailable"):
        return []
    ordered = machine.cuda_order()  # what the indices of CUDA_VISIBLE_DEVICES count
    raw = os.environ.get("CUDA_VISIBLE_DEVICES")
    if raw is None and machine.vendor == "amd":
        raw = os.environ.get("HIP_VISIBLE_DEVICES")
    if raw is None:
        return ordered
    visible = []
    for piece in raw.split(","):
        piece = piece.strip()
        match = None
        if piece.isdigit():
            index = int(piece)
            match = ordered[index] if index < len(ordered) else None
        elif piece:
            match = next((d for d in ordered if d.uuid == piece or d.uuid.startswith(piece)), None)
        if match is None or match in visible:
            break  # the CUDA runtime stops at the first entry it cannot use
        visible.append(match)
    return visible


def _device(index):
    devices = _visible_devices()
    if isinstance(index, str) or hasattr(index, "type"):
        text = str(index)
        index = int(text.split(":", 1)[1]) if ":" in text else current_device()
    if index is None:
        index = current_device()
    if not 0 <= int(index) < len(devices):
        raise RuntimeError("CUDA error: invalid device ordinal (simulated)")
    return devices[int(index)]


def _visible_index(dev):
    return _visible_devices().index(dev)


def _current_stream_of(dev):
    return _thread_state().streams.get(dev.index, dev.default_stream)


def is_available():
    try:
        return len(_visible_devices()) > 0
    except RuntimeError:
        return False


def device_count():
    try:
        return len(_visible_devices())
    except RuntimeError:
        return 0


def is_initialized():
    return True


def current_device():
    return _thread_state().device


def set_device(index):
    if hasattr(index, "index") and not isinstance(index, int):
        index = index.index
    _device(index)
    _thread_state().device = int(index)


@contextlib.contextmanager
def device(index):
    state = _thread_state()
    previous = state.device
    if index is not None and not (isinstance(index, int) and index < 0):
        set_device(index)
    try:
        yield
    finally:
        state.device = previous


def get_device_name(index=None):
    return _device(index).name


def get_device_capability(index=None):
    return _device(index).capability


def get_device_properties(index=None):
    dev = _device(index)
    major, minor = dev.capability
    extra = {}
    if gpusim.machine().vendor == "amd":
        extra["gcnArchName"] = dev.cfg.get("gcn_arch_name") or "gfx942:sramecc+:xnack-"
    return types.SimpleNamespace(
        **extra,
        name=dev.name,
        major=major,
        minor=minor,
        total_memory=dev.total_bytes,
        multi_processor_count=int(dev.cfg.get("multi_processor_count", 1)),
        L2_cache_size=int(dev.cfg.get("l2_cache_bytes") or 0),
        uuid=dev.uuid,
    )


def synchronize(device=None):
    _device(device).synchronize()


def empty_cache():
    for dev in _visible_devices():
        dev.empty_cache()


def mem_get_info(device=None):
    dev = _device(device)
    return dev.free_bytes(), dev.total_bytes


def memory_allocated(device=None):
    return _device(device).allocated


def memory_reserved(device=None):
    return _device(device).reserved


def can_device_access_peer(device, peer_device):
    src, dst = _device(device), _device(peer_device)
    return gpusim.machine().peer_access(src.index, dst.index)


def temperature(device=None):
    return int(round(_device(device).temperature_c()))


def power_draw(device=None):
    return int(_device(device).power_w() * 1000)


def utilization(device=None):
    return int(_device(device).utilization()[0])


class Stream:
    def __init__(self, device=None, priority=0, **_):
        dev = _device(device)
        self._stream = gpusim.Stream(dev)
        dev.streams.append(self._stream)
        self.device_index = _visible_index(dev)

    @property
    def device(self):
        from . import device as torch_device

        return torch_device("cuda", self.device_index)

    def synchronize(self):
        dev = self._stream.device
        dev.synchronize(self._stream.busy_until)

    def query(self):
        return gpusim.machine().clock.now() >= self._stream.busy_until

    def wait_stream(self, other):
        self._stream.busy_until = max(self._stream.busy_until, _as_stream(other).busy_until)


class _DefaultStream(Stream):
    def __init__(self, dev):
        self._stream = dev.default_stream
        self.device_index = _visible_index(dev)


def _as_stream(stream):
    return stream._stream if isinstance(stream, Stream) else stream


def current_stream(device=None):
    dev = _device(device)
    raw = _current_stream_of(dev)
    wrapper = _DefaultStream(dev)
    wrapper._stream = raw
    return wrapper


def default_stream(device=None):
    return _DefaultStream(_device(device))


@contextlib.contextmanager
def stream(s):
    if s is None:
        yield
        return
    state = _thread_state()
    raw = _as_stream(s)
    dev = raw.device
    previous_device = state.device
    previous_stream = state.streams.get(dev.index)
    state.device = _visible_index(dev)
    state.streams[dev.index] = raw
    try:
        yield
    finally:
        if previous_stream is None:
            state.streams.pop(dev.index, None)
        else:
            state.streams[dev.index] = previous_stream
        state.device = previous_device


class Event:
    def __init__(self, enable_timing=False, blocking=False, interprocess=False):
        self.enable_timing = enable_timing
        self._time = None
        self._device = None

    def record(self, stream=None):
        if stream is None:
            dev = _device(None)
            raw = _current_stream_of(dev)
        else:
            raw = _as_stream(stream)
            dev = raw.device
        self._device = dev
        self._time = max(gpusim.machine().clock.now(), raw.busy_until)

    def synchronize(self):
        if self._time is not None:
            self._device.synchronize(self._time)

    def wait(self, stream=None):
        target = _as_stream(stream) if stream is not None else _current_stream_of(_device(None))
        if self._time is not None:
            target.busy_until = max(target.busy_until, self._time)

    def query(self):
        return self._time is None or gpusim.machine().clock.now() >= self._time

    def elapsed_time(self, end_event):
        if not (self.enable_timing and end_event.enable_timing):
            raise RuntimeError("Both events must be created with argument 'enable_timing=True'.")
        if self._time is None or end_event._time is None:
            raise RuntimeError("Both events must be recorded before calculating elapsed time.")
        if not end_event.query():
            raise RuntimeError("CUDA error: device not ready")
        elapsed = (end_event._time - self._time) * 1000.0
        if math.isnan(elapsed):
            raise RuntimeError("invalid event timing (simulated)")
        return elapsed


def _nccl_version():
    """NCCL's version as (major, minor, patch); RCCL's on a ROCm build."""
    from . import _machine_setting
    _, vendor = _machine_setting("vendor")
    value, _ = _machine_setting("rccl_version" if vendor == "amd" else "nccl_version")
    if value is None:
        raise AttributeError("module 'torch._C' has no attribute '_nccl_version'")
    return tuple(int(x) for x in value)


nccl = types.SimpleNamespace(version=_nccl_version, is_available=lambda tensors=None: True)

amp = types.SimpleNamespace()
