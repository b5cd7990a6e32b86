"""The inventory's probe programs, run as the agent runs them, over stand-ins
of torch, pynvml and ctypes written per test (only the calls the probes make,
with the return types the libraries document). The ctypes stand-in keeps the
machine's own CUDA libraries out of reach: a test names the libraries that
exist and what their version calls answer."""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

PROBES = pathlib.Path(__file__).resolve().parent.parent / "probes"


def program(*files):
    # The agent joins a library probe to lib_probe.py the same way.
    return "".join((PROBES / f).read_text() for f in files)


CTYPES = '''
import json, os

_LIBS = json.load(open(os.path.join(os.path.dirname(__file__), "..", "libs.json")))


class c_int:
    def __init__(self, value=0):
        self.value = value


c_size_t = "c_size_t"


def byref(obj):
    return obj


def _call(value):
    # The CUDA libraries answer through an int out-parameter (status 0), cuDNN
    # returns its version.
    def call(*args):
        out = [a for a in args if isinstance(a, c_int)]
        if out:
            out[-1].value = value
            return 0
        return value
    return call


class CDLL:
    def __init__(self, name):
        if name not in _LIBS:
            raise OSError(name + ": cannot open shared object file: No such file or directory")
        for fn, value in _LIBS[name].items():
            setattr(self, fn, _call(value))
'''


@pytest.fixture
def libs(tmp_path):
    """Declares the shared libraries that load: {"libcudart.so": {"cudaRuntimeGetVersion": 12040}}."""
    pkg = tmp_path / "ctypes"
    pkg.mkdir()
    (pkg / "__init__.py").write_text(CTYPES)
    (pkg / "util.py").write_text("def find_library(name):\n    return None\n")

    def declare(**by_name):
        (tmp_path / "libs.json").write_text(json.dumps({k.replace("_", "."): v for k, v in by_name.items()}))

    declare()
    return declare


@pytest.fixture
def run(tmp_path, libs):
    """Runs probe files as one program with `python -c` (or on standard input)."""

    def go(*files, stdin=False):
        env = {"PYTHONPATH": str(tmp_path), "PATH": "/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE": "1"}
        text = program(*files)
        args = [sys.executable] if stdin else [sys.executable, "-c", text]
        return subprocess.run(args, input=text if stdin else None, env=env, capture_output=True, text=True,
                              timeout=60)

    return go


@pytest.fixture
def torch(tmp_path):
    """Writes a torch stand-in with the given answers."""

    def make(cuda="12.4", hip=None, cudnn=8902, nccl=(2, 21, 5), config="PyTorch built with:\n  - GCC 9.3\n",
             available=True, sm=132, version="2.4.1+cu124"):
        (tmp_path / "torch.py").write_text(textwrap.dedent(f"""
            import types
            __version__ = {version!r}
            version = types.SimpleNamespace(cuda={cuda!r}, hip={hip!r})
            __config__ = types.SimpleNamespace(show=lambda: {config!r})
            backends = types.SimpleNamespace(cudnn=types.SimpleNamespace(version=lambda: {cudnn!r}))
            class cuda:
                nccl = types.SimpleNamespace(version=lambda: {nccl!r})
                @staticmethod
                def is_available():
                    return {available!r}
                @staticmethod
                def get_device_properties(i):
                    return types.SimpleNamespace(multi_processor_count={sm!r})
            """))

    return make


@pytest.fixture
def pynvml(tmp_path):
    def make(v1=12040, v2_error=None):
        v2 = f"    raise NVMLError_FunctionNotFound({v2_error!r})" if v2_error else f"    return {v1}"
        (tmp_path / "pynvml.py").write_text(
            "class NVMLError_FunctionNotFound(Exception):\n    pass\n"
            "def nvmlInit():\n    pass\n"
            "def nvmlShutdown():\n    pass\n"
            f"def nvmlSystemGetCudaDriverVersion():\n    return {v1}\n"
            f"def nvmlSystemGetCudaDriverVersion_v2():\n{v2}\n")

    return make


@pytest.mark.parametrize("v1,v2_error,want,stderr", [
    (12040, None, "12.4", ""),
    (12080, "Function Not Found", "12.8", "NVMLError_FunctionNotFound: Function Not Found\n"),
    (11020, None, "11.2", ""),
])
def test_cuda_version_falls_back_to_the_older_call(run, pynvml, v1, v2_error, want, stderr):
    pynvml(v1=v1, v2_error=v2_error)
    r = run("cuda_version.py", stdin=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == want + "\n"
    assert r.stderr == stderr


def test_cuda_version_without_nvml_fails(run):
    r = run("cuda_version.py", stdin=True)
    assert r.returncode != 0
    assert "ModuleNotFoundError" in r.stderr


@pytest.mark.parametrize("files,answers,want", [
    (("sm_count.py",), {}, "132"),
    (("sm_count.py",), {"available": False}, ""),
    (("lib_probe.py", "cudnn_version.py"), {"cudnn": 8902}, "8.9.2"),
    (("lib_probe.py", "cudnn_version.py"), {"cudnn": 90100}, "9.1.0"),
    (("lib_probe.py", "nccl_version.py"), {"nccl": (2, 21, 5)}, "2.21.5"),
    (("lib_probe.py", "nccl_version.py"), {"nccl": 2708}, "2708"),
    # Without libcudart on the machine: the CUDA version torch was built for.
    (("lib_probe.py", "cuda_runtime.py"), {"cuda": "12.4"}, "12.4"),
    (("lib_probe.py", "cuda_runtime.py"), {"cuda": None}, ""),
    (("cutlass_version.py",), {"config": "x\n - CUTLASS/3.4.1 enabled, y"}, "3.4.1"),
    (("cutlass_version.py",), {"config": "x\n - cutlass 3.5.0\n"}, "3.5.0"),
    (("cutlass_version.py",), {}, ""),
    (("miopen_version.py",), {"cudnn": 3001000, "hip": "6.1", "cuda": None}, "3.1.0"),
    (("miopen_version.py",), {"cudnn": 0}, ""),
    (("rccl_version.py",), {"nccl": (2, 20, 5)}, "2.20.5"),
])
def test_version_probes(run, torch, files, answers, want):
    torch(**answers)
    r = run(*files)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == want


@pytest.mark.parametrize("files,lib,calls,want", [
    ("cuda_runtime.py", "libcudart.so", {"cudaRuntimeGetVersion": 12040}, "12.4"),
    ("cuda_runtime.py", "libcudart.so.12", {"cudaRuntimeGetVersion": 13000}, "13.0"),
    ("cudnn_version.py", "libcudnn.so.8", {"cudnnGetVersion": 8902}, "8.9.2"),
    # cuDNN 9 encodes major*10000 + minor*100 + patch.
    ("cudnn_version.py", "libcudnn.so.9", {"cudnnGetVersion": 91900}, "9.19.0"),
    ("nccl_version.py", "libnccl.so.2", {"ncclGetVersion": 22805}, "2.28.5"),
    ("nccl_version.py", "libnccl.so", {"ncclGetVersion": 2708}, "2.7.8"),
    ("cublas_version.py", "libcublas.so.12", {"cublasGetVersion_v2": 120405}, "12.4.5"),
])
def test_library_probes_ask_the_library(run, libs, files, lib, calls, want):
    libs(**{lib.replace(".", "_"): calls})
    r = run("lib_probe.py", files)
    assert r.returncode == 0, r.stderr
    assert r.stdout == want + "\n"


@pytest.mark.parametrize("files", [
    ("lib_probe.py", "cudnn_version.py"),
    ("lib_probe.py", "nccl_version.py"),
    ("lib_probe.py", "cublas_version.py"),
    ("lib_probe.py", "cuda_runtime.py"),
    ("rccl_version.py",),
])
def test_library_probes_without_torch_or_libraries_print_nothing(run, files):
    r = run(*files)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("probe,hip,second", [("torch_info.py", None, "12.4"), ("torch_info_amd.py", "6.1.40091", "6.1.40091")])
def test_torch_info_is_three_lines(run, torch, probe, hip, second):
    config = "PyTorch built with:\n" + "  - flag\n" * 100
    torch(hip=hip, cuda=None if hip else "12.4", config=config)
    r = run(probe)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[:2] == ["2.4.1+cu124", second]
    # The first 400 characters of the configuration, line feeds shown as " | ".
    assert lines[2] == config[:400].replace("\n", " | ")
    assert lines[3:] == [""]
