"""Simulated PyTorch: the slice of the real API that the measurement scripts use.

Tensors carry shape, dtype, device and memory but no data; every GPU
operation is queued on a simulated stream with a duration computed from the
configured throughputs (see gpusim).
"""

import builtins
import threading
import types

import gpusim

__version__ = "2.5.1+sim"

gpusim.configure_from_environment()


class dtype:
    def __init__(self, name, itemsize, is_floating_point=True):
        self.name = name
        self.itemsize = itemsize
        self.is_floating_point = is_floating_point

    def __repr__(self):
        return f"torch.{self.name}"


float32 = dtype("float32", 4)
float = float32  # noqa: A001 - same alias as the real library
float64 = dtype("float64", 8)
double = float64
float16 = dtype("float16", 2)
half = float16
bfloat16 = dtype("bfloat16", 2)
float8_e4m3fn = dtype("float8_e4m3fn", 1)
float8_e5m2 = dtype("float8_e5m2", 1)
float8_e4m3fnuz = dtype("float8_e4m3fnuz", 1)
float8_e5m2fnuz = dtype("float8_e5m2fnuz", 1)
int8 = dtype("int8", 1, False)
uint8 = dtype("uint8", 1, False)
int32 = dtype("int32", 4, False)
int64 = dtype("int64", 8, False)
long = int64
bool = dtype("bool", 1, False)  # noqa: A001

_FP8 = (float8_e4m3fn, float8_e5m2, float8_e4m3fnuz, float8_e5m2fnuz)


class device:
    def __init__(self, spec, index=None):
        if isinstance(spec, device):
            self.type, self.index = spec.type, spec.index
            return
        if isinstance(spec, int):
            self.type, self.index = "cuda", spec
            return
        text = str(spec)
        if ":" in text:
            kind, number = text.split(":", 1)
            self.type, self.index = kind, int(number)
        else:
            self.type, self.index = text, index

    def __repr__(self):
        return f"device(type='{self.type}'" + (f", index={self.index})" if self.index is not None else ")")

    def __str__(self):
        return self.type if self.index is None else f"{self.type}:{self.index}"


# -- thread state: current device, current streams, autocast ------------------

_tls = threading.local()


def _thread_state():
    state = _tls
    if not hasattr(state, "device"):
        state.device = 0
        state.streams = {}
        state.autocast = []
    return state


# -- flags ----------------------------------------------------------------


class _MatmulFlags:
    def __init__(self):
        self.allow_tf32 = False
        self.allow_fp16_reduced_precision_reduction = True
        self.allow_bf16_reduced_precision_reduction = True


_FLOAT32_PRECISIONS = ("highest", "high", "medium")


def set_float32_matmul_precision(precision):
    """"highest" keeps FP32 multiplies in IEEE FP32; "high" and "medium" allow TF32 (XF32 on ROCm)."""
    if precision not in _FLOAT32_PRECISIONS:
        raise RuntimeError(f"Invalid precision {precision!r}; expected one of {_FLOAT32_PRECISIONS}")
    backends.cuda.matmul.allow_tf32 = precision != "highest"


def get_float32_matmul_precision():
    return "high" if backends.cuda.matmul.allow_tf32 else "highest"


def _machine_setting(key):
    """A setting of the simulated machine (the defaults when none is configured) and its vendor."""
    try:
        machine = gpusim.machine()
        return machine.config.get(key), machine.vendor
    except RuntimeError:
        return gpusim.CONFIG_DEFAULTS.get(key), gpusim.CONFIG_DEFAULTS["vendor"]


def _cudnn_version():
    """cuDNN's version number, or MIOpen's on a ROCm build; None without the library."""
    _, vendor = _machine_setting("vendor")
    value, _ = _machine_setting("miopen_version" if vendor == "amd" else "cudnn_version")
    return None if value is None else int(value)


backends = types.SimpleNamespace(
    cuda=types.SimpleNamespace(matmul=_MatmulFlags()),
    cudnn=types.SimpleNamespace(allow_tf32=True, enabled=True, benchmark=False, deterministic=False,
                                version=_cudnn_version, is_available=lambda: _cudnn_version() is not None),
)


def _dotted_cudnn(v):
    if v >= 90000:  # cuDNN 9: major*10000 + minor*100 + patch
        return f"{v // 10000}.{v % 10000 // 100}.{v % 100}"
    return f"{v // 1000}.{v % 1000 // 100}.{v % 100}"


def _config_show():
    """torch.__config__.show(): the build description, laid out as real builds print it."""
    torch_version, vendor = _machine_setting("torch_version")
    lines = [
        "PyTorch built with:",
        "  - GCC 9.3",
        "  - C++ Version: 201703",
        "  - Intel(R) oneAPI Math Kernel Library Version 2024.2-Product Build 20240605 for Intel(R) 64 "
        "architecture applications",
        "  - Intel(R) MKL-DNN v3.5.3 (Git Hash 66f0cb9eb66affd2da3bf5f8d897376f04aae6af)",
        "  - OpenMP 201511 (a.k.a. OpenMP 4.5)",
        "  - LAPACK is enabled (usually provided by MKL)",
        "  - NNPACK is enabled",
        "  - CPU capability usage: AVX512",
    ]
    settings = ["BLAS_INFO=mkl", "BUILD_TYPE=Release"]
    if vendor == "amd":
        hip, _ = _machine_setting("hip_version")
        miopen = _cudnn_version()
        lines.append(f"  - HIP Runtime {hip}")
        if miopen is not None:
            lines.append(f"  - MIOpen {miopen // 1000000}.{miopen % 1000000 // 1000}.{miopen % 1000}")
        lines.append("  - Magma 2.7.2")
        settings += ["CXX_COMPILER=/opt/rh/gcc-toolset-11/root/usr/bin/c++", f"TORCH_VERSION={torch_version}",
                     "USE_ROCM=ON", "USE_CUDA=OFF", "USE_CUDNN=OFF", "USE_NCCL=1"]
    else:
        cuda, _ = _machine_setting("cuda_version")
        cudnn = _cudnn_version()
        lines.append(f"  - CUDA Runtime {cuda}")
        lines.append("  - NVCC architecture flags: -gencode;arch=compute_50,code=sm_50;-gencode;arch=compute_60,"
                     "code=sm_60;-gencode;arch=compute_70,code=sm_70;-gencode;arch=compute_75,code=sm_75;-gencode;"
                     "arch=compute_80,code=sm_80;-gencode;arch=compute_86,code=sm_86;-gencode;arch=compute_90,"
                     "code=sm_90")
        if cudnn is not None:
            lines.append(f"  - CuDNN {_dotted_cudnn(cudnn)}")
        lines.append("  - Magma 2.6.1")
        settings += [f"CUDA_VERSION={cuda}"]
        if cudnn is not None:
            settings.append(f"CUDNN_VERSION={_dotted_cudnn(cudnn)}")
        settings += ["CXX_COMPILER=/opt/rh/devtoolset-9/root/usr/bin/c++", f"TORCH_VERSION={torch_version}",
                     "USE_CUDA=ON", f"USE_CUDNN={'ON' if cudnn is not None else 'OFF'}", "USE_NCCL=1"]
    settings += ["USE_MKL=ON", "USE_MKLDNN=ON", "USE_MPI=OFF", "USE_OPENMP=ON"]
    lines.append("  - Build settings: " + ", ".join(settings) + ", ")
    return "\n".join(lines) + "\n"


__config__ = types.SimpleNamespace(
    show=_config_show,
    parallel_info=lambda: ("ATen/Parallel:\n\tat::get_num_threads() : 1\n\tat::get_num_interop_threads() : 1\n"
                           "OpenMP 201511 (a.k.a. OpenMP 4.5)\n\tomp_get_max_threads() : 1\n"
                           "ATen parallel backend: OpenMP\n"),
    cxx_flags=lambda: "-D_GLIBCXX_USE_CXX11_ABI=0 -fabi-version=11 -fvisibility-inlines-hidden -DUSE_PTHREADPOOL",
)


def _version_namespace():
    try:
        machine = gpusim.machine()
        amd = machine.vendor == "amd"
        return types.SimpleNamespace(
            cuda=None if amd else machine.config["cuda_version"],
            hip=machine.config["hip_version"] if amd else None,
            __version__=__version__,
        )
    except RuntimeError:
        return types.SimpleNamespace(cuda="12.4", hip=None, __version__=__version__)


class _Version:
    def __getattr__(self, name):
        return getattr(_version_namespace(), name)


version = _Version()


def manual_seed(seed):
    return types.SimpleNamespace(initial_seed=lambda: seed)


# -- tensors --------------------------------------------------------------


def _resolve_device(spec):
    """gpusim Device for a device spec, or None for host memory."""
    from . import cuda

    if spec is None:
        return None
    if isinstance(spec, gpusim.Device):
        return spec
    parsed = device(spec)
    if parsed.type == "cpu":
        return None
    if parsed.type != "cuda":
        raise RuntimeError(f"Expected one of cpu, cuda device type at start of device string: {spec}")
    index = cuda.current_device() if parsed.index is None else parsed.index
    return cuda._device(index)


def _row_major(shape):
    strides = []
    step = 1
    for size in reversed(shape):
        strides.append(step)
        step *= max(1, size)
    return tuple(reversed(strides))


def _shape(args):
    if len(args) == 1 and isinstance(args[0], (tuple, list)):
        args = tuple(args[0])
    return tuple(int(a) for a in args)


def _numel(shape):
    count = 1
    for size in shape:
        count *= size
    return count


class Tensor:
    def __init__(self, shape, dtype_, dev, storage=None, strides=None, pinned=False):
        self.shape = tuple(shape)
        self.dtype = dtype_
        self._device = dev
        nbytes = _numel(self.shape) * dtype_.itemsize
        self._storage = storage if storage is not None else gpusim.Storage(nbytes, dev, pinned)
        self._strides = tuple(strides) if strides is not None else _row_major(self.shape)

    # -- description ------------------------------------------------------
    @property
    def device(self):
        if self._device is None:
            return device("cpu")
        from . import cuda

        return device("cuda", cuda._visible_index(self._device))

    @property
    def is_cuda(self):
        return self._device is not None

    def size(self, dim=None):
        return self.shape if dim is None else self.shape[dim]

    def dim(self):
        return len(self.shape)

    def numel(self):
        return _numel(self.shape)

    def element_size(self):
        return self.dtype.itemsize

    @property
    def nbytes(self):
        return self.numel() * self.dtype.itemsize

    def stride(self, dim=None):
        return self._strides if dim is None else self._strides[dim]

    def is_contiguous(self):
        return self._strides == _row_major(self.shape)

    def is_pinned(self):
        return self._device is None and self._storage.pinned

    def __repr__(self):
        return f"tensor(shape={self.shape}, dtype={self.dtype}, device={self.device})"

    # -- views and conversions ---------------------------------------------
    def t(self):
        if len(self.shape) != 2:
            raise RuntimeError("t() expects a tensor with <= 2 dimensions")
        return Tensor(self.shape[::-1], self.dtype, self._device, self._storage, self._strides[::-1])

    @property
    def T(self):  # noqa: N802 - mirrors the real attribute
        return self.t()

    def contiguous(self):
        if self.is_contiguous():
            return self
        out = Tensor(self.shape, self.dtype, self._device)
        _elementwise(self._device, [(self._storage, self.nbytes), (out._storage, out.nbytes)])
        return out

    def to(self, target=None, dtype_=None, non_blocking=False, **kwargs):
        dtype_ = kwargs.get("dtype", dtype_)
        if isinstance(target, dtype):
            dtype_, target = target, None
        result = self
        if target is not None:
            dev = _resolve_device(target)
            if dev is not self._device:
                result = Tensor(self.shape, self.dtype, dev)
                result.copy_(self, non_blocking=non_blocking)
        if dtype_ is not None and dtype_ is not result.dtype:
            converted = Tensor(result.shape, dtype_, result._device)
            _elementwise(result._device, [(result._storage, result.nbytes), (converted._storage, converted.nbytes)])
            result = converted
        return result

    def float(self):
        return self.to(float32)

    def half(self):
        return self.to(float16)

    def bfloat16(self):
        return self.to(bfloat16)

    def cuda(self, index=None):
        return self.to("cuda" if index is None else f"cuda:{index}")

    def cpu(self):
        return self.to("cpu")

    def pin_memory(self):
        if self._device is not None:
            raise RuntimeError("cannot pin 'torch.cuda.FloatTensor' only dense CPU tensors can be pinned")
        return Tensor(self.shape, self.dtype, None, pinned=True)

    def item(self):
        if self.numel() != 1:
            raise RuntimeError("a Tensor with more than one element cannot be converted to Scalar")
        if self._device is not None:
            self._device.synchronize()
        return 0.0

    # -- in-place operations -------------------------------------------------
    def copy_(self, src, non_blocking=False):
        if not isinstance(src, Tensor):
            raise TypeError("copy_(): argument 'src' must be Tensor")
        if src.numel() != self.numel():
            raise RuntimeError(
                f"The size of tensor a ({self.numel()}) must match the size of tensor b ({src.numel()})")
        _copy(self, src, non_blocking)
        return self

    def add_(self, other, alpha=1):
        _inplace(self, other)
        return self

    def mul_(self, other):
        _inplace(self, other)
        return self

    def sub_(self, other, alpha=1):
        _inplace(self, other)
        return self

    def zero_(self):
        _elementwise(self._device, [(self._storage, self.nbytes)])
        return self

    def fill_(self, value):
        return self.zero_()

    def __iadd__(self, other):
        return self.add_(other)

    def __matmul__(self, other):
        return matmul(self, other)


def _elementwise(dev, accesses):
    if dev is None:
        return
    from . import cuda

    dev.launch(cuda._current_stream_of(dev), dev.memory_seconds(accesses))


def _inplace(tensor, other):
    accesses = [(tensor._storage, 2 * tensor.nbytes)]
    if isinstance(other, Tensor):
        if other._device is not tensor._device and other.numel() > 1:
            raise RuntimeError("Expected all tensors to be on the same device (simulated)")
        accesses.append((other._storage, other.nbytes))
    _elementwise(tensor._device, accesses)


def _copy(dst, src, non_blocking):
    from . import cuda

    machine = gpusim.machine()
    nbytes = dst.nbytes
    if dst._device is None and src._device is None:
        return
    if dst._device is not None and src._device is dst._device:
        _elementwise(dst._device, [(src._storage, src.nbytes), (dst._storage, nbytes)])
        return
    if dst._device is not None and src._device is not None:
        source, target = src._device, dst._device
        if machine.peer_access(source.index, target.index):
            rate = machine.link_gbs(source.index, target.index)
        else:
            rate = min(builtins.float(source.cfg["d2h_gbs"]), builtins.float(target.cfg["h2d_gbs"])) / 2
        target.launch(cuda._current_stream_of(target), nbytes / (rate * 1e9))
        return
    if dst._device is not None:
        target = dst._device
        stream = cuda._current_stream_of(target)
        start = builtins.max(machine.clock.now(), stream.busy_until)
        end = target.launch(stream, gpusim.host_copy_seconds(target, nbytes, target.cfg["h2d_gbs"], src._storage, start))
        if not (non_blocking and src.is_pinned()):
            target.synchronize(end)
        return
    source = src._device
    stream = cuda._current_stream_of(source)
    start = builtins.max(machine.clock.now(), stream.busy_until)
    end = source.launch(stream, gpusim.host_copy_seconds(source, nbytes, source.cfg["d2h_gbs"], dst._storage, start))
    if not (non_blocking and dst.is_pinned()):
        source.synchronize(end)


# -- factories ----------------------------------------------------------------


def _factory(shape, dtype_, dev_spec, pin_memory=False, write=True):
    dtype_ = dtype_ or float32
    dev = _resolve_device(dev_spec)
    tensor = Tensor(shape, dtype_, dev, pinned=pin_memory and dev is None)
    if write:
        _elementwise(dev, [(tensor._storage, tensor.nbytes)])
    return tensor


def empty(*size, dtype=None, device=None, pin_memory=False, **_):
    return _factory(_shape(size), dtype, device, pin_memory, write=False)


def zeros(*size, dtype=None, device=None, pin_memory=False, **_):
    return _factory(_shape(size), dtype, device, pin_memory)


def ones(*size, dtype=None, device=None, pin_memory=False, **_):
    return _factory(_shape(size), dtype, device, pin_memory)


def full(size, fill_value, dtype=None, device=None, pin_memory=False, **_):
    return _factory(_shape((size,)), dtype, device, pin_memory)


def _random(size, dtype_, dev, pin_memory):
    dtype_ = dtype_ or float32
    if not dtype_.is_floating_point or dtype_ in _FP8:
        raise RuntimeError(f'"normal_kernel_cuda" not implemented for \'{dtype_.name}\'')
    return _factory(_shape(size), dtype_, dev, pin_memory)


def randn(*size, dtype=None, device=None, pin_memory=False, generator=None, **_):
    return _random(size, dtype, device, pin_memory)


def rand(*size, dtype=None, device=None, pin_memory=False, generator=None, **_):
    return _random(size, dtype, device, pin_memory)


def randint(low, high=None, size=None, dtype=None, device=None, **_):
    return _factory(_shape((size,)), dtype or int64, device)


def empty_like(tensor, dtype=None, device=None, **_):
    return _factory(tensor.shape, dtype or tensor.dtype, device or tensor._device, write=False)


def zeros_like(tensor, dtype=None, device=None, **_):
    return _factory(tensor.shape, dtype or tensor.dtype, device or tensor._device)


def tensor(data, dtype=None, device=None, **_):
    shape = () if not isinstance(data, (list, tuple)) else (len(data),)
    return _factory(shape, dtype or float32, device)


# -- matrix multiplies ---------------------------------------------------------


class autocast:
    def __init__(self, device_type="cuda", dtype=None, enabled=True, cache_enabled=None):
        self.device_type = device_type
        self.dtype = dtype or float16
        self.enabled = enabled

    def __enter__(self):
        _thread_state().autocast.append(self.dtype if self.enabled and self.device_type == "cuda" else None)
        return self

    def __exit__(self, *exc):
        _thread_state().autocast.pop()
        return False


def _autocast_dtype():
    stack = _thread_state().autocast
    return stack[-1] if stack else None


def _matmul_kind(dev, dtype_, autocast_dtype):
    if autocast_dtype is not None and dtype_ is float32:
        return ("mixed" if autocast_dtype is float16 else "bf16"), autocast_dtype
    if dtype_ is float32:
        return dev.fp32_matrix_kind(backends.cuda.matmul.allow_tf32), float32
    if dtype_ is float16:
        return "fp16", float16
    if dtype_ is bfloat16:
        return "bf16", bfloat16
    raise RuntimeError(f'"addmm_cuda" not implemented for \'{dtype_.name}\'')


def _run_matmul(dev, kind, m, k, n, out_dtype, out):
    from . import cuda

    if kind in (dev.fault("matmul_raises") or []):
        raise RuntimeError(f"CUDA error: an illegal memory access was encountered ({kind} matmul, simulated)")
    rates = dev.cfg.get("matmul_tflops") or {}
    rate = rates.get(kind)
    if not rate:
        raise RuntimeError(f"CUBLAS_STATUS_NOT_SUPPORTED when calling cublasLtMatmul for {kind} (simulated)")
    result = out if out is not None else Tensor((m, n), out_dtype, dev)
    dev.launch(cuda._current_stream_of(dev), m * n * (2 * k - 1) / (builtins.float(rate) * 1e12), compute=True)
    return result


def matmul(a, b, out=None):
    if a._device is None or b._device is None:
        return Tensor((a.shape[0], b.shape[-1]), a.dtype, None)
    if a._device is not b._device:
        raise RuntimeError("Expected all tensors to be on the same device, but found at least two devices")
    if len(a.shape) != 2 or len(b.shape) != 2 or a.shape[1] != b.shape[0]:
        raise RuntimeError(f"mat1 and mat2 shapes cannot be multiplied ({a.shape} and {b.shape})")
    if a.dtype is not b.dtype and _autocast_dtype() is None:
        raise RuntimeError(f"expected mat1 and mat2 to have the same dtype, but got: {a.dtype} != {b.dtype}")
    kind, out_dtype = _matmul_kind(a._device, a.dtype, _autocast_dtype())
    return _run_matmul(a._device, kind, a.shape[0], a.shape[1], b.shape[1], out_dtype, out)


mm = matmul


def _scaled_mm(a, b, scale_a=None, scale_b=None, bias=None, scale_result=None, out_dtype=None, use_fast_accum=False):
    dev = a._device
    if dev is None or b._device is not dev:
        raise RuntimeError("_scaled_mm expects CUDA tensors on one device")
    if a.dtype not in _FP8 or b.dtype not in _FP8:
        raise RuntimeError("Expected both inputs to be fp8 types")
    accepted = dev.fp8_types()
    if not accepted:
        raise RuntimeError(
            "torch._scaled_mm is only supported on CUDA devices with compute capability >= 9.0 or 8.9, or ROCm MI300+")
    for operand in (a, b):
        if operand.dtype.name not in accepted:
            raise RuntimeError(f"CUDA error: {'HIPBLAS' if gpusim.machine().vendor == 'amd' else 'CUBLAS'}"
                               f"_STATUS_NOT_SUPPORTED: {operand.dtype} operands are not supported on this device "
                               f"(simulated)")
    if b.stride(0) != 1:
        raise RuntimeError("mat2 must be col_major")
    if a.shape[1] != b.shape[0]:
        raise RuntimeError("mat1 and mat2 shapes cannot be multiplied")
    return _run_matmul(dev, "fp8", a.shape[0], a.shape[1], b.shape[1], out_dtype or a.dtype, None)


# -- broadcast views and reductions over them ------------------------------------
#
# `unsqueeze` and `expand` make views of one storage (an expanded dimension has
# stride 0, so its rows alias the same bytes, as in PyTorch). A reduction reads
# every element of its input view once, so over an expanded view it re-reads the
# storage once per row: those reads run at L2 rate when the storage is
# L2-resident, however many rows alias it.


def _unsqueeze(self, dim):
    rank = len(self.shape)
    if dim < 0:
        dim += rank + 1
    if not 0 <= dim <= rank:
        raise IndexError(f"Dimension out of range (expected to be in range of [{-rank - 1}, {rank}], but got {dim})")
    inner = self._strides[dim] * self.shape[dim] if dim < rank else 1
    shape = self.shape[:dim] + (1,) + self.shape[dim:]
    strides = self._strides[:dim] + (inner,) + self._strides[dim:]
    return Tensor(shape, self.dtype, self._device, self._storage, strides)


def _expand(self, *sizes):
    sizes = _shape(sizes)
    if len(sizes) < len(self.shape):
        raise RuntimeError("expand: the number of sizes provided must be greater or equal to the number of dimensions")
    lead = len(sizes) - len(self.shape)
    shape, strides = [], []
    for position, size in enumerate(sizes):
        if position < lead:
            if size < 0:
                raise RuntimeError("expand: -1 is not allowed in a leading, non-existing dimension")
            shape.append(size)
            strides.append(0)
            continue
        current, stride = self.shape[position - lead], self._strides[position - lead]
        if size == -1 or size == current:
            shape.append(current)
            strides.append(stride)
        elif current == 1:
            shape.append(size)
            strides.append(0)
        else:
            raise RuntimeError(f"The expanded size of the tensor ({size}) must match the existing size ({current}) "
                               f"at non-singleton dimension {position}")
    return Tensor(shape, self.dtype, self._device, self._storage, strides)


def _reduce(tensor, dim=None, keepdim=False, dtype=None, out=None):
    if dim is None:
        shape = ()
    else:
        dims = {d % len(tensor.shape) for d in (dim if isinstance(dim, (tuple, list)) else (dim,))}
        shape = tuple(1 if i in dims else size for i, size in enumerate(tensor.shape) if keepdim or i not in dims)
    result_dtype = dtype or tensor.dtype
    if out is None:
        out = Tensor(shape, result_dtype, tensor._device)
    elif out.numel() != _numel(shape):
        raise RuntimeError(f"sum(): out has {out.numel()} elements, the result has {_numel(shape)}")
    _elementwise(tensor._device, [(tensor._storage, tensor.numel() * tensor.dtype.itemsize),
                                  (out._storage, out.nbytes)])
    return out


Tensor.unsqueeze = _unsqueeze
Tensor.expand = _expand
Tensor.sum = _reduce
globals()["sum"] = _reduce  # torch.sum, without shadowing the built-in inside this module


from . import cuda  # noqa: E402,F401

gpusim.Machine.out_of_memory = cuda.OutOfMemoryError
