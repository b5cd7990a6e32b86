#!/usr/bin/python3
"""Assembles a simulated GPU host from one host description.

    make_host.py DESCRIPTION.json OUT_DIR     (or "-" for the description on stdin)

OUT_DIR then holds:
    bin/nvidia-smi or bin/amd-smi  fake vendor tool answering from the description
    bin/cuda_memtest               the GPU memory tester replaying its captured runs (NVIDIA)
    bin/dcgmi, bin/nv-hostengine   DCGM's client replaying its captured reports and its host
                                   engine (NVIDIA, unless "dcgm": {"installed": false})
    bin/sg, bin/id                 group tools (AMD hosts check the video/render groups)
    lib/libcuda.so.1               an empty shared library standing in for the driver (NVIDIA)
    home/.local/norvane/.venv      the agent's virtual environment: Debian's python3 with its
                                   NumPy, plus the simulated torch, pynvml and amdsmi
    host.json, gpusim.json         the normalised description and the GPU simulation's config
    gpusim_monitor.json            the monitor's config, when the description scripts its readings
    faults.json, script_env.json   injected script faults and the scripts' extra environment
    env.sh, env.json               the environment to run the agent on this host
    runs.log                       one line per measurement-script run (written later)

See README.md for the description format.
"""

import copy
import json
import os
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GPUSIM = os.path.normpath(os.path.join(HERE, "..", "gpusim"))
SYSTEM_PYTHON = "/usr/bin/python3"

NVIDIA_DEFAULT_GPU = {"name": "NVIDIA H100 80GB HBM3", "memory_total_mib": 81559, "compute_capability": [9, 0]}
AMD_DEFAULT_GPU = {"name": "AMD Instinct MI300X", "memory_total_mib": 196592, "compute_capability": [9, 4],
                   "matmul_tflops": {"fp32": 160.0, "tf32": 650.0, "fp16": 1300.0, "bf16": 1300.0, "fp8": 2600.0,
                                     "mixed": 1200.0, "int8": 2600.0},
                   "memory_bandwidth_gbs": 5300.0,
                   "power": {"idle_w": 140.0, "load_w": 720.0, "limit_w": 750.0},
                   "clocks": {"sm_mhz": 2100, "sm_idle_mhz": 500, "mem_mhz": 1300, "graphics_mhz": 2100,
                              "max_sm_mhz": 2100, "max_mem_mhz": 1300, "max_graphics_mhz": 2100}}

# What the fake tools read beyond the GPU simulation's own keys.
TOOL_DEFAULTS = {"temperature_c": 32, "memory_used_mib": 0,
                 "power": {"idle_w": 70.0, "load_w": 650.0, "limit_w": 700.0},
                 "clocks": {"sm_mhz": 1980, "sm_idle_mhz": 345, "mem_mhz": 2619, "max_sm_mhz": 1980,
                            "max_mem_mhz": 2619}}
# Keys of a GPU that only the fake tools read (the simulation ignores them).
TOOL_ONLY = {"temperature_c", "market_name", "product_name", "memtest", "retired_pages", "remapped_rows", "ecc_errors"}


def merge(base, over):
    out = copy.deepcopy(base)
    for k, v in (over or {}).items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


def normalise(desc):
    vendor = desc.get("vendor", "nvidia")
    if vendor not in ("nvidia", "amd"):
        raise SystemExit(f"vendor must be nvidia or amd, not {vendor!r}")
    default = NVIDIA_DEFAULT_GPU if vendor == "nvidia" else AMD_DEFAULT_GPU
    explicit = desc.get("gpus") or []
    count = int(desc.get("gpu_count", len(explicit) or 1))
    if count < len(explicit):
        count = len(explicit)
    gpus = []
    for i in range(count):
        gpu = merge(merge(default, desc.get("gpu")), explicit[i] if i < len(explicit) else {})
        gpu["index"] = i
        if vendor == "nvidia":
            gpu.setdefault("uuid", f"GPU-5a1c0de0-0000-4000-8000-{i:012d}")
            gpu.setdefault("serial", f"165232301{i:04d}")
            gpu.setdefault("pci_bus_id", f"00000000:{0x18 + 0x1a * i:02X}:00.0")
        else:
            gpu.setdefault("uuid", f"{i:02x}ff74a1-0000-1000-80a3-5f2b1c9e{i:04x}")
            gpu.setdefault("serial", f"0x5F2B1C9E{i:08X}")
            gpu.setdefault("pci_bus_id", f"0000:{0x11 + 0x20 * i:02x}:00.0")
        gpus.append(gpu)
    host = {
        "vendor": vendor,
        "driver_version": desc.get("driver_version", "550.54.14"),
        "cuda_version": desc.get("cuda_version", "12.4"),
        "rocm_version": desc.get("rocm_version", "6.3.3"),
        "amd_smi_version": desc.get("amd_smi_version", "24.7.1+8dc45db"),
        "amd_smi_lib_version": desc.get("amd_smi_lib_version", "25.1.0.0"),
        "topology_link": desc.get("topology_link", "NV18"),
        "hostname": desc.get("hostname", "simhost"),
        "smi": desc.get("smi", {}),
        "user_groups": desc.get("user_groups", ["video", "render"]),
        "dcgm": desc.get("dcgm", {}),
        "gpus": [merge(TOOL_DEFAULTS, g) for g in gpus],
    }
    sim = merge({"clock": {"mode": "virtual", "per_script": {"accelerator_monitoring.py": "real"}}},
                desc.get("gpusim"))
    sim["vendor"] = vendor
    sim["driver_version"] = host["driver_version"]
    sim["cuda_version"] = host["cuda_version"]
    if vendor == "amd":
        sim.setdefault("hip_version", "6.3.42133")
    sim["gpus"] = []
    for g in gpus:
        entry = {k: v for k, v in g.items() if k not in TOOL_ONLY and k != "index"}
        sim["gpus"].append(entry)
    return host, sim


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def tool(out, name, body):
    write(os.path.join(out, "bin", name), "#!/bin/sh\n" + body, 0o755)


def build_libcuda(libdir):
    """An empty but loadable shared object, so LD_PRELOAD of it is silent."""
    target = os.path.join(libdir, "libcuda.so.1")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc:
        r = subprocess.run([cc, "-shared", "-fPIC", "-x", "c", "-", "-o", target],
                           input=b"int simhost_libcuda_placeholder;\n", capture_output=True)
        if r.returncode == 0:
            return
    write(target, "simulated host: placeholder for the NVIDIA driver library\n")


def build_venv(out):
    venv = os.path.join(out, "home", ".local", "norvane", ".venv")
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", venv], check=True)
    site = subprocess.run([os.path.join(venv, "bin", "python3"), "-c",
                           "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    write(os.path.join(site, "simhost_gpusim.pth"), GPUSIM + "\n")
    real = os.path.realpath(os.path.join(venv, "bin", "python3"))
    # The venv's own name for the real interpreter: keeps sys.prefix at the venv.
    versioned = os.path.join(venv, "bin", os.path.basename(real))
    if os.path.lexists(versioned):
        os.unlink(versioned)
    os.symlink(real, versioned)
    with open(os.path.join(HERE, "python_wrapper.py")) as f:
        wrapper = f.read().replace("@HOST_DIR@", out).replace("@REAL_PYTHON@", versioned)
    for name in ("python", "python3"):
        path = os.path.join(venv, "bin", name)
        if os.path.lexists(path):
            os.unlink(path)
        write(path, wrapper, 0o755)
    return venv


def main(argv):
    os.umask(0o022)  # the agent refuses a base directory others may write to
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    desc = json.load(sys.stdin) if argv[1] == "-" else json.load(open(argv[1]))
    out = os.path.abspath(argv[2])
    if os.path.exists(out) and os.listdir(out):
        sys.stderr.write(f"{out} exists and is not empty\n")
        return 2
    for d in ("bin", "lib", "home"):
        os.makedirs(os.path.join(out, d), exist_ok=True)
    host, sim = normalise(desc)
    write(os.path.join(out, "host.json"), json.dumps(host, indent=2) + "\n")
    write(os.path.join(out, "gpusim.json"), json.dumps(sim, indent=2) + "\n")
    # The monitor runs in a process of its own and never sees the workers' load:
    # an optional script of its readings (seconds since it started) stands in.
    if desc.get("monitor_telemetry"):
        mon = copy.deepcopy(sim)
        for g in mon["gpus"]:
            g["telemetry"] = desc["monitor_telemetry"]
        write(os.path.join(out, "gpusim_monitor.json"), json.dumps(mon, indent=2) + "\n")
    write(os.path.join(out, "faults.json"), json.dumps(desc.get("faults", {}), indent=2) + "\n")
    script_env = {"KESTRUN_GP_MAX_STEP_S": "30"}
    script_env.update(desc.get("env", {}))
    write(os.path.join(out, "script_env.json"), json.dumps(script_env, indent=2) + "\n")

    smi = os.path.join(HERE, "fake_smi.py")
    host_json = os.path.join(out, "host.json")
    tool_name = "nvidia-smi" if host["vendor"] == "nvidia" else "amd-smi"
    tool(out, tool_name, f'exec {SYSTEM_PYTHON} -IS "{smi}" {host["vendor"]} "{host_json}" "$@"\n')
    # sg GROUP -c COMMAND: run COMMAND with GROUP as the effective group.
    tool(out, "sg", 'group="$1"; shift; [ "$1" = "-c" ] || { echo "sg: usage: sg group -c command" >&2; exit 2; }\n'
                    'SIMHOST_SG_GROUP="$group" exec /bin/sh -c "$2"\n')
    groups = " ".join([os.environ.get("USER", "root")] + host["user_groups"])
    tool(out, "id", f'if [ "$1" = "-Gn" ]; then echo "{groups}"; exit 0; fi\nexec /usr/bin/id "$@"\n')
    if host["vendor"] == "nvidia":
        build_libcuda(os.path.join(out, "lib"))
        memtest = os.path.join(HERE, "fake_cuda_memtest.py")
        tool(out, "cuda_memtest", f'exec {SYSTEM_PYTHON} -IS "{memtest}" "{host_json}" "$@"\n')
        if host["dcgm"].get("installed", True):
            for name, fake in (("dcgmi", "fake_dcgmi.py"), ("nv-hostengine", "fake_nv_hostengine.py")):
                tool(out, name, f'exec {SYSTEM_PYTHON} -IS "{os.path.join(HERE, fake)}" "{host_json}" "$@"\n')
    venv = build_venv(out)

    env = {
        "PATH_PREPEND": os.path.join(out, "bin"),
        "HOME": os.path.join(out, "home"),
        "LD_LIBRARY_PATH": os.path.join(out, "lib"),
        "PYTHON": os.path.join(venv, "bin", "python"),
        "RUNS_LOG": os.path.join(out, "runs.log"),
    }
    write(os.path.join(out, "env.json"), json.dumps(env, indent=2) + "\n")
    write(os.path.join(out, "env.sh"),
          f'export PATH="{env["PATH_PREPEND"]}:$PATH"\nexport HOME="{env["HOME"]}"\n'
          f'export LD_LIBRARY_PATH="{env["LD_LIBRARY_PATH"]}"\nunset CUDA_VISIBLE_DEVICES LD_PRELOAD\n')
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
