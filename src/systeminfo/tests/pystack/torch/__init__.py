"""PyTorch stand-in exposing only the version calls the inventory probes make."""
import os
import types

_hip = os.environ.get("FAKE_TORCH_HIP") or None

__version__ = "2.4.1+rocm6.1" if _hip else "2.4.1+cu124"
version = types.SimpleNamespace(cuda=None if _hip else "12.4", hip=_hip, __version__=__version__)

_CONFIG = (
    "PyTorch built with:\n"
    "  - GCC 9.3\n"
    "  - C++ Version: 201703\n"
    "  - CUDA Runtime 12.4\n"
    "  - NVCC architecture flags: -gencode;arch=compute_90,code=sm_90\n"
    "  - CuDNN 8.9.2\n"
    "  - Build settings: BLAS_INFO=mkl, BUILD_TYPE=Release, CUDA_VERSION=12.4, CUTLASS/3.4.1 enabled, "
    + "TORCH_CXX_FLAGS=" + "-O2 " * 100 + "\n"
)


class _Config:
    @staticmethod
    def show():
        return _CONFIG


__config__ = _Config()


class _CuDNN:
    @staticmethod
    def version():
        return 3001000 if _hip else 8902  # MIOpen 3.1.0 on ROCm builds


backends = types.SimpleNamespace(cudnn=_CuDNN())


class _NCCL:
    @staticmethod
    def version():
        return (2, 20, 5) if _hip else (2, 21, 5)


class _Cuda:
    nccl = _NCCL()

    @staticmethod
    def is_available():
        return True

    @staticmethod
    def get_device_properties(index):
        return types.SimpleNamespace(name="sim", multi_processor_count=132, total_memory=85899345920)


cuda = _Cuda()
