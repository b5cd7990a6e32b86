"""Shared fixtures: the scripts on the import path, the simulated GPU host, child-process runs."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SCRIPTS = HERE.parents[1] / "scripts"
REPO = HERE.parents[3]
GPUSIM = REPO / "tests" / "fakes" / "gpusim"
FIXTURES = REPO / "tests" / "fixtures"
NVIDIA_SMI_FIXTURES = FIXTURES / "gpu-tools" / "nvidia-smi"

for path in (str(SCRIPTS), str(GPUSIM)):
    if path not in sys.path:
        sys.path.insert(0, path)

import gpusim  # noqa: E402


def gpu(**overrides):
    """One simulated GPU; nested mappings merge with the simulator's defaults."""
    return overrides


@pytest.fixture
def sim(monkeypatch):
    """Configure the in-process simulated machine; everything is reset afterwards."""
    for variable in ("CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "GPUSIM_CONFIG"):
        monkeypatch.delenv(variable, raising=False)

    def configure(config):
        return gpusim.configure(config)

    yield configure
    import accelerator_handle
    import torch

    accelerator_handle._HANDLE = None
    torch._tls.__dict__.clear()
    torch.backends.cuda.matmul.allow_tf32 = False
    gpusim.reset()


@pytest.fixture
def run_script(tmp_path):
    """Run a Kestrun script as the agent does: a real child process over the simulated host."""

    def run(script, config, args=(), env=None, timeout=120):
        config_path = tmp_path / "gpusim.json"
        config_path.write_text(json.dumps(config))
        child_env = {k: v for k, v in os.environ.items() if k not in ("CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "GPUSIM_CONFIG")}
        child_env["PYTHONPATH"] = str(GPUSIM)
        child_env["GPUSIM_CONFIG"] = str(config_path)
        child_env["KESTRUN_HOST_TRANSFER_LOCK"] = str(tmp_path / "host-transfer.lock")
        child_env.update(env or {})
        return subprocess.run(
            [sys.executable, str(SCRIPTS / script), *args],
            capture_output=True, text=True, env=child_env, timeout=timeout,
        )

    return run


@pytest.fixture
def fake_nvidia_smi(tmp_path, monkeypatch):
    """Put an `nvidia-smi` on PATH that prints a file for `topo -m` and exits with a given status."""

    def install(output_file=None, text=None, status=0):
        bindir = tmp_path / "bin"
        bindir.mkdir(exist_ok=True)
        payload = tmp_path / "topo.txt"
        if output_file is not None:
            payload.write_bytes(pathlib.Path(output_file).read_bytes())
        else:
            payload.write_text(text or "")
        script = bindir / "nvidia-smi"
        script.write_text(
            "#!/bin/sh\n"
            f'[ "$1" = topo ] && [ "$2" = -m ] || exit 9\n'
            f"cat '{payload}'\n"
            f"exit {status}\n"
        )
        script.chmod(0o755)
        monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")
        return str(bindir)

    return install
