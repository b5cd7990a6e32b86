"""Vendor-neutral GPU telemetry for the Kestrun scripts.

NVIDIA is read through NVML (``pynvml``), AMD through ``amdsmi`` plus PyTorch
for the temperature.  Every query takes a *visible* GPU index, numbered the
way PyTorch numbers the GPUs this process sees, and never raises: a failed
reading gives -1, None, 0, an empty list or "unknown" as documented per query.
"""

import os
import re
import subprocess
import sys
import warnings

_THROTTLE_REASON_BITS = (
    ("GPU Idle", "nvmlClocksThrottleReasonGpuIdle", 0x1),
    ("Applications Clocks Setting", "nvmlClocksThrottleReasonApplicationsClocksSetting", 0x2),
    ("SW Power Cap", "nvmlClocksThrottleReasonSwPowerCap", 0x4),
    ("HW Slowdown", "nvmlClocksThrottleReasonHwSlowdown", 0x8),
    ("Sync Boost", "nvmlClocksThrottleReasonSyncBoost", 0x10),
    ("SW Thermal Slowdown", "nvmlClocksThrottleReasonSwThermalSlowdown", 0x20),
    ("HW Thermal Slowdown", "nvmlClocksThrottleReasonHwThermalSlowdown", 0x40),
    ("HW Power Brake Slowdown", "nvmlClocksThrottleReasonHwPowerBrakeSlowdown", 0x80),
    ("Display Clock Setting", "nvmlClocksThrottleReasonDisplayClockSetting", 0x100),
)
# Reported by NVML all the time on a healthy GPU; not worth a line in the results.
_IGNORED_THROTTLE_REASONS = {"SW Power Cap", "GPU Idle"}

_TOPOLOGY_CELLS = {
    "X": "self",
    "PHB": "pcie_host_bridge",
    "PXB": "pcie_cross_bridge",
    "PIX": "pcie_intermediate",
    "SOC": "soc_interconnect",
    "NODE": "cpu_interconnect",
    "SYS": "system_interconnect",
}

_ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def _warn(message):
    warnings.warn(message, stacklevel=3)


def _warning_line(message, category, filename, lineno, file=None, line=None):
    try:
        sys.stderr.write(f"{category.__name__}: {message}\n")
        sys.stderr.flush()
    except Exception:
        pass


def install_warning_format():
    """Write every warning as one 'Category: message' line on standard error."""
    warnings.showwarning = _warning_line


def safe_round(value, digits=2):
    """``round`` that keeps None."""
    if value is None:
        return None
    return round(value, digits)


def _missing(value):
    return value is None or value == "N/A"


# NVLink generation of each GPU architecture, by CUDA compute capability major
# (and minor where one major spans generations): Pascal P100 1, Volta V100 and
# Turing 2, Ampere A100 (and the GA10x bridge) 3, Hopper 4, Blackwell 5.
_NVLINK_GENERATION_BY_CAPABILITY = {(6, 0): 1, (7, 0): 2, (7, 2): 2, (7, 5): 2, (8, 0): 3, (8, 6): 3, (9, 0): 4}
_NVLINK_GENERATION_BY_MAJOR = {10: 5}

# Data rate of one link in one direction, GB/s: NVLink 1 carries 20, NVLink 2 to 4
# carry 25 (A100: 12 links for 600 GB/s both ways; H100: 18 for 900), NVLink 5 carries 50
# (B200: 18 links for 1.8 TB/s both ways).
NVLINK_GBS_PER_LINK_DIRECTION = {1: 20.0, 2: 25.0, 3: 25.0, 4: 25.0, 5: 50.0}

# The most links one GPU of each generation has (P100 4, V100 6, A100 12, H100 and B200 18): the
# bound for a link whose count is unknown.
NVLINK_MAX_LINKS = {1: 4, 2: 6, 3: 12, 4: 18, 5: 18}

_NVLINK_LABEL = re.compile(r"^nvlink_v(\d+)(?:_(\d+)x)?$")


def nvlink_generation(capability):
    """NVLink generation of a GPU of the given (major, minor) compute capability, or None."""
    try:
        major, minor = (int(part) for part in capability)
    except (TypeError, ValueError):
        return None
    return _NVLINK_GENERATION_BY_CAPABILITY.get((major, minor), _NVLINK_GENERATION_BY_MAJOR.get(major))


def nvlink_peak_gbs(connection_type):
    """Peak one-direction rate of an ``nvlink_v{generation}_{links}x`` connection, or None.

    Without a link count (``nvlink_v{generation}``, from NVML's link state) the
    generation's largest link count bounds it.
    """
    match = _NVLINK_LABEL.match(str(connection_type))
    if not match:
        return None
    generation = int(match.group(1))
    rate = NVLINK_GBS_PER_LINK_DIRECTION.get(generation)
    if rate is None:
        return None
    links = int(match.group(2)) if match.group(2) else NVLINK_MAX_LINKS[generation]
    return rate * links


_PCI_ADDRESS = re.compile(r"^([0-9A-Fa-f]{4,8}):([0-9A-Fa-f]{2}):([0-9A-Fa-f]{2})\.([0-7])$")


def sysfs_pci_address(bus_id):
    """A PCI address in the form of /sys/bus/pci/devices ("0000:18:00.0") from NVML's or amdsmi's, or None.

    NVML writes an eight-digit upper-case domain ("00000000:18:00.0"); sysfs uses
    at least four lower-case digits (more behind a VMD controller: "10000:01:00.0").
    """
    match = _PCI_ADDRESS.match(str(bus_id).strip())
    if not match:
        return None
    domain, bus, device, function = match.groups()
    return f"{int(domain, 16):04x}:{bus.lower()}:{device.lower()}.{function}"


def map_topology_cell(cell, generation=None):
    """Name the link type of one ``nvidia-smi topo -m`` matrix cell.

    `generation` is the NVLink generation of the GPUs (from their architecture);
    without it the generation is guessed from the link count, which cannot tell
    A100's 12 links (NVLink 3) from a Hopper part or H100's 18 from B200's.
    """
    cell = cell.strip()
    if "NV" in cell:
        match = re.match(r"^NV(\d+)", cell)
        if not match:
            return "nvlink_unknown"
        links = int(match.group(1))
        if generation is None:
            if links >= 6:
                generation = 4
            elif links >= 4:
                generation = 3
            elif links >= 2:
                generation = 2
            else:
                generation = 1
        return f"nvlink_v{generation}_{links}x"
    if cell in _TOPOLOGY_CELLS:
        return _TOPOLOGY_CELLS[cell]
    if cell.isupper():
        return "pcie_" + cell.lower()
    return "unknown"


def parse_topology_matrix(text, src_gpu, dst_gpu, generation=None):
    """Connection type between two GPUs from the text of ``nvidia-smi topo -m``."""
    lines = [_ANSI_ESCAPE.sub("", line) for line in text.splitlines()]
    header = None
    for number, line in enumerate(lines):
        if "GPU0" in line and "GPU1" in line:
            header = number
            break
    if header is None:
        return "unknown"
    row_name = f"GPU{src_gpu}"
    for line in lines[header + 1:]:
        stripped = line.strip()
        if not stripped or stripped.startswith("Legend") or stripped.startswith("NIC"):
            continue
        fields = stripped.split()
        if fields[0] != row_name:
            continue
        if len(fields) > dst_gpu + 1:
            return map_topology_cell(fields[dst_gpu + 1], generation)
    return "unknown"


class AcceleratorHandle:
    """Answers every query with a safe default; vendor classes override them."""

    vendor = "unknown"

    def shutdown(self):
        pass

    def visible_to_physical_index(self, visible_index):
        raw = os.environ.get("CUDA_VISIBLE_DEVICES", "")
        if not raw.strip():
            return visible_index
        pieces = [piece.strip() for piece in raw.split(",") if piece.strip()]
        try:
            physical = [int(piece) for piece in pieces]
        except ValueError:
            return visible_index
        if 0 <= visible_index < len(physical):
            return physical[visible_index]
        return visible_index

    def get_handle(self, visible_index):
        return None

    def get_device_id(self, visible_index):
        return f"GPU-{self.visible_to_physical_index(visible_index)}"

    def get_pci_bus_id(self, visible_index):
        """The GPU's PCI address as sysfs names it ("0000:18:00.0"), or None."""
        return None

    def get_power(self, visible_index):
        return 0.0

    def get_temperature(self, visible_index):
        return 0.0

    def get_core_utilization_p(self, visible_index):
        return 0.0

    def get_memory_utilization_p(self, visible_index):
        return 0.0

    def get_core_clock_mhz(self, visible_index):
        return 0.0

    def get_memory_clock_mhz(self, visible_index):
        return 0.0

    def get_total_vram_mib(self, visible_index):
        return 0.0

    def get_l2_cache_size_bytes(self, visible_index):
        return 0

    def get_clocks(self, visible_index):
        return None

    def get_power_limit_w(self, visible_index):
        return None

    def get_throttle_reasons(self, visible_index, include_all=False):
        return []

    def get_enforced_power_limit_w(self, visible_index):
        return self.get_power_limit_w(visible_index)

    def get_default_power_limit_w(self, visible_index):
        return None

    def get_compute_pids(self, visible_index):
        """Process ids with a compute context on the GPU, or None when unknown."""
        return None

    def get_performance_state(self, visible_index):
        return None

    def get_pcie_link(self, visible_index):
        """The PCIe link now: {"gen", "width", "max_gen", "max_width"}, or None when unknown."""
        return None

    def get_connection_type(self, src, dst):
        return "unknown"

    def _classify_connection(self, src, dst, vendor_label):
        """The vendor handles' connection type: the topology's answer, else the
        direct link (`_direct_link`), else whether the GPUs reach each other's memory."""
        try:
            has_p2p = self._peer_access(src, dst)
            connection = self._topology(src, dst)
            if connection == "cpu_interconnect":
                return "cpu_interconnect_with_p2p" if has_p2p else "cpu_interconnect_no_p2p"
            if connection != "unknown":
                return connection
            link = self._direct_link(src, dst)
            if link is not None:
                return link
            return "pcie_or_cpu_interconnect" if has_p2p else "no_p2p_access"
        except Exception as e:
            _warn(f"Failed to get {vendor_label} GPU connection info: {e}")
            return "unknown"

    def _topology(self, src, dst):
        return "unknown"

    def _direct_link(self, src, dst):
        """A link the topology did not name (a label), or None."""
        return None

    def _nvlink_generation(self, visible_index):
        try:
            import torch

            return nvlink_generation(torch.cuda.get_device_capability(visible_index))
        except Exception:
            return None

    def _peer_access(self, src, dst):
        import torch

        return bool(torch.cuda.can_device_access_peer(src, dst))

    def _l2_from_torch(self, visible_index):
        try:
            import torch

            size = int(getattr(torch.cuda.get_device_properties(visible_index), "L2_cache_size", 0) or 0)
            return size if size > 0 else 0
        except Exception as e:
            _warn(f"Could not read L2 cache size via torch.cuda for device {visible_index}: {e}")
            return 0


class NvidiaAcceleratorHandle(AcceleratorHandle):
    vendor = "nvidia"

    def __init__(self):
        try:
            import pynvml
        except ImportError:
            raise RuntimeError(
                "NVIDIA GPU detected but 'pynvml' library is not installed.\nInstall it with: pip install pynvml"
            ) from None
        self._nvml = pynvml
        try:
            pynvml.nvmlInit()
        except Exception as e:
            raise RuntimeError(f"Failed to initialize NVML: {e}") from None
        self._handles = {}
        self._topology_text = None

    def shutdown(self):
        try:
            self._nvml.nvmlShutdown()
        except Exception as e:
            _warn(f"Failed to shut down NVIDIA NVML cleanly: {e}")

    def get_handle(self, visible_index):
        physical = self.visible_to_physical_index(visible_index)
        if physical not in self._handles:
            try:
                self._handles[physical] = self._nvml.nvmlDeviceGetHandleByIndex(physical)
            except Exception as e:
                _warn(f"Failed to get NVML handle for device {visible_index}: {e}")
                return None
        return self._handles[physical]

    def _require(self, visible_index):
        handle = self.get_handle(visible_index)
        if handle is None:
            raise RuntimeError(f"no NVML handle for device {visible_index}")
        return handle

    def _query(self, visible_index, read, failure, message):
        try:
            return read(self._require(visible_index))
        except Exception:
            _warn(message)
            return failure

    def get_device_id(self, visible_index):
        try:
            uuid = self._nvml.nvmlDeviceGetUUID(self._require(visible_index))
            if isinstance(uuid, bytes):
                uuid = uuid.decode("utf-8")
            return str(uuid)
        except Exception:
            return super().get_device_id(visible_index)

    def get_pci_bus_id(self, visible_index):
        try:
            bus_id = self._nvml.nvmlDeviceGetPciInfo(self._require(visible_index)).busId
            if isinstance(bus_id, bytes):
                bus_id = bus_id.decode("ascii")
            return sysfs_pci_address(bus_id)
        except Exception:
            return None

    def get_power(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetPowerUsage(h) / 1000.0,
            -1.0,
            f"Failed to get power usage for device {visible_index}",
        )

    def get_temperature(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetTemperature(h, self._nvml.NVML_TEMPERATURE_GPU),
            -1,
            f"Failed to get temperature for device {visible_index}",
        )

    def get_core_utilization_p(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetUtilizationRates(h).gpu,
            -1,
            f"Failed to get core utilization for device {visible_index}",
        )

    def get_memory_utilization_p(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetUtilizationRates(h).memory,
            -1,
            f"Failed to get memory utilization for device {visible_index}",
        )

    def get_core_clock_mhz(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetClockInfo(h, self._nvml.NVML_CLOCK_SM),
            -1,
            f"Failed to get core clock for device {visible_index}",
        )

    def get_memory_clock_mhz(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetClockInfo(h, self._nvml.NVML_CLOCK_MEM),
            -1,
            f"Failed to get memory clock for device {visible_index}",
        )

    def get_total_vram_mib(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetMemoryInfo(h).total / (1024 * 1024),
            -1,
            f"Failed to get total VRAM for device {visible_index}",
        )

    def get_l2_cache_size_bytes(self, visible_index):
        return self._l2_from_torch(visible_index)

    def get_power_limit_w(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetPowerManagementLimit(h) / 1000.0,
            None,
            f"Failed to get power limit for device {visible_index}",
        )

    def get_throttle_reasons(self, visible_index, include_all=False):
        """Names of the active clock throttle reasons.

        The monitor leaves out "SW Power Cap" and "GPU Idle"; `include_all`
        keeps them, for describing the conditions of one measurement window.
        """

        def read(handle):
            nvml = self._nvml
            reader = getattr(nvml, "nvmlDeviceGetCurrentClocksThrottleReasons", None)
            if reader is None:
                reader = nvml.nvmlDeviceGetCurrentClocksEventReasons
            mask = int(reader(handle))
            active = []
            for name, constant, fallback in _THROTTLE_REASON_BITS:
                if name in _IGNORED_THROTTLE_REASONS and not include_all:
                    continue
                if mask & int(getattr(nvml, constant, fallback)):
                    active.append(name)
            return active

        return self._query(visible_index, read, [], f"Failed to get throttle reasons for device {visible_index}")

    def get_enforced_power_limit_w(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetEnforcedPowerLimit(h) / 1000.0,
            None,
            f"Failed to get enforced power limit for device {visible_index}",
        )

    def get_default_power_limit_w(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetPowerManagementDefaultLimit(h) / 1000.0,
            None,
            f"Failed to get default power limit for device {visible_index}",
        )

    def get_compute_pids(self, visible_index):
        return self._query(
            visible_index,
            lambda h: sorted({int(p.pid) for p in self._nvml.nvmlDeviceGetComputeRunningProcesses(h)}),
            None,
            f"Failed to get the compute processes of device {visible_index}",
        )

    def get_performance_state(self, visible_index):
        return self._query(
            visible_index,
            lambda h: f"P{self._nvml.nvmlDeviceGetPerformanceState(h)}",
            None,
            f"Failed to get performance state for device {visible_index}",
        )

    def get_pcie_link(self, visible_index):
        # The current generation and width drop while the GPU is idle: read under load.
        nvml = self._nvml
        return self._query(
            visible_index,
            lambda h: {"gen": int(nvml.nvmlDeviceGetCurrPcieLinkGeneration(h)),
                       "width": int(nvml.nvmlDeviceGetCurrPcieLinkWidth(h)),
                       "max_gen": int(nvml.nvmlDeviceGetMaxPcieLinkGeneration(h)),
                       "max_width": int(nvml.nvmlDeviceGetMaxPcieLinkWidth(h))},
            None,
            f"Failed to read the PCIe link of device {visible_index}",
        )

    def get_total_energy_mj(self, visible_index):
        return self._query(
            visible_index,
            lambda h: self._nvml.nvmlDeviceGetTotalEnergyConsumption(h),
            -1,
            f"Failed to get total energy consumption for device {visible_index}",
        )

    def _clock_details(self, handle, clock_type, with_boost=True):
        nvml = self._nvml

        def attempt(read):
            try:
                return read()
            except Exception:
                return None

        return {
            "base_mhz": attempt(lambda: nvml.nvmlDeviceGetDefaultApplicationsClock(handle, clock_type)),
            "max_mhz": attempt(lambda: nvml.nvmlDeviceGetMaxClockInfo(handle, clock_type)),
            "application_mhz": attempt(lambda: nvml.nvmlDeviceGetApplicationsClock(handle, clock_type)),
            "max_customer_boost_mhz": (
                attempt(lambda: nvml.nvmlDeviceGetMaxCustomerBoostClock(handle, clock_type)) if with_boost else None
            ),
        }

    def get_clocks(self, visible_index):
        try:
            handle = self.get_handle(visible_index)
            if handle is None:
                return None
            compute = self._clock_details(handle, self._nvml.NVML_CLOCK_SM)
            if all(value is None for value in compute.values()):
                compute = self._clock_details(handle, self._nvml.NVML_CLOCK_GRAPHICS)
            memory = self._clock_details(handle, self._nvml.NVML_CLOCK_MEM, with_boost=False)
            return {"compute": compute, "memory": memory}
        except Exception as e:
            _warn(f"Failed to get NVIDIA GPU clocks: {e}")
            return None

    def _topology(self, src, dst):
        try:
            if self._topology_text is None:
                completed = subprocess.run(
                    ["nvidia-smi", "topo", "-m"], capture_output=True, text=True, timeout=5
                )
                if completed.returncode != 0:
                    return "nvidia_smi_failed"
                self._topology_text = completed.stdout
            return parse_topology_matrix(
                self._topology_text, self.visible_to_physical_index(src), self.visible_to_physical_index(dst),
                self._nvlink_generation(src),
            )
        except Exception as e:
            _warn(f"nvidia-smi topo parsing failed: {e}")
            return "unknown"

    def _direct_link(self, src, dst):
        # NVML's link state names no link count: the generation alone.
        try:
            handle = self.get_handle(src)
            if handle is not None:
                state = self._nvml.nvmlDeviceGetNvLinkState(handle, dst)
                if state == getattr(self._nvml, "NVML_FEATURE_ENABLED", 1):
                    generation = self._nvlink_generation(src)
                    return f"nvlink_v{generation}" if generation else "nvlink_v3"
        except Exception:
            pass
        return None

    def get_connection_type(self, src, dst):
        return self._classify_connection(src, dst, "NVIDIA")


class AmdAcceleratorHandle(AcceleratorHandle):
    vendor = "amd"

    def __init__(self):
        try:
            import amdsmi
        except ImportError:
            raise RuntimeError(
                "AMD GPU detected but 'amdsmi' library is not installed.\nInstall it with: pip install amdsmi"
            ) from None
        self._amdsmi = amdsmi
        self._handles = []
        try:
            amdsmi.amdsmi_init()
            self._handles = list(amdsmi.amdsmi_get_processor_handles())
        except Exception as e:
            _warn(f"Failed to initialize AMD SMI: {e}")
            self._handles = []

    def shutdown(self):
        try:
            self._amdsmi.amdsmi_shut_down()
        except Exception as e:
            _warn(f"Failed to shut down AMD SMI cleanly: {e}")

    def get_handle(self, visible_index):
        physical = self.visible_to_physical_index(visible_index)
        if 0 <= physical < len(self._handles):
            return self._handles[physical]
        return None

    def get_device_id(self, visible_index):
        try:
            handle = self.get_handle(visible_index)
            if handle is not None:
                serial = self._amdsmi.amdsmi_get_gpu_asic_info(handle).get("asic_serial")
                if serial and str(serial) not in ("N/A", "0x0000000000000000"):
                    return str(serial)
        except Exception:
            pass
        return super().get_device_id(visible_index)

    def get_pci_bus_id(self, visible_index):
        try:
            handle = self.get_handle(visible_index)
            return None if handle is None else sysfs_pci_address(self._amdsmi.amdsmi_get_gpu_device_bdf(handle))
        except Exception:
            return None

    def _query(self, visible_index, read, failure, message):
        """`read(handle)`; `failure` without a handle, and after a failed read (warned: message and reason)."""
        try:
            handle = self.get_handle(visible_index)
            return failure if handle is None else read(handle)
        except Exception as e:
            _warn(f"{message}: {e}")
            return failure

    def get_power(self, visible_index):
        def read(handle):
            info = self._amdsmi.amdsmi_get_power_info(handle)
            for key in ("current_socket_power", "socket_power", "average_socket_power"):
                value = info.get(key)
                if not _missing(value):
                    return float(value)
            return -1.0

        return self._query(visible_index, read, -1.0, f"Failed to get power usage for device {visible_index}")

    def get_temperature(self, visible_index):
        try:
            import torch

            return int(torch.cuda.temperature(visible_index))
        except Exception as e:
            _warn(f"Failed to get GPU temperature using torch for device {visible_index}: {e}")
            return -1

    def _reading(self, visible_index, read, convert):
        handle = self.get_handle(visible_index)
        if handle is None:
            return -1
        try:
            value = read(handle)
        except Exception:
            return -1
        if _missing(value):
            return None
        try:
            return convert(value)
        except Exception:
            return -1

    def get_core_utilization_p(self, visible_index):
        return self._reading(
            visible_index, lambda h: self._amdsmi.amdsmi_get_gpu_activity(h).get("gfx_activity"), int
        )

    def get_memory_utilization_p(self, visible_index):
        return self._reading(
            visible_index, lambda h: self._amdsmi.amdsmi_get_gpu_activity(h).get("umc_activity"), float
        )

    def get_core_clock_mhz(self, visible_index):
        return self._reading(
            visible_index,
            lambda h: self._amdsmi.amdsmi_get_clock_info(h, self._amdsmi.AmdSmiClkType.GFX).get("clk"),
            int,
        )

    def get_memory_clock_mhz(self, visible_index):
        return self._reading(
            visible_index,
            lambda h: self._amdsmi.amdsmi_get_clock_info(h, self._amdsmi.AmdSmiClkType.MEM).get("clk"),
            int,
        )

    def get_total_vram_mib(self, visible_index):
        # amdsmi reports VRAM in MB (MiB in the driver's sense), so no scaling.
        return self._reading(
            visible_index, lambda h: self._amdsmi.amdsmi_get_gpu_vram_usage(h).get("vram_total"), int
        )

    def get_l2_cache_size_bytes(self, visible_index):
        def read(handle):
            info = self._amdsmi.amdsmi_get_gpu_cache_info(handle)
            entries = info.get("cache", []) if isinstance(info, dict) else info
            for entry in entries or []:
                if entry.get("cache_level") == 2:
                    size = entry.get("cache_size")
                    if isinstance(size, (int, float)) and size > 0:
                        return int(size) * 1024
            return 0

        message = f"Could not read L2 cache size via amdsmi for device {visible_index}"
        return self._query(visible_index, read, 0, message)

    def get_power_limit_w(self, visible_index):
        def read(handle):
            value = self._amdsmi.amdsmi_get_power_info(handle).get("power_limit")
            return None if _missing(value) else float(value)

        return self._query(visible_index, read, None, f"Failed to get power limit for device {visible_index}")

    def get_performance_state(self, visible_index):
        def read(handle):
            level = self._amdsmi.amdsmi_get_gpu_perf_level(handle)
            return None if level is None else str(level)

        return self._query(visible_index, read, None, f"Failed to get performance state for device {visible_index}")

    def _domain(self, handle, clock_type, label):
        try:
            table = self._amdsmi.amdsmi_get_clk_freq(handle, clock_type)
            frequencies = [f for f in table.get("frequency", []) if isinstance(f, (int, float)) and f > 0]
            if not frequencies:
                return {"base_mhz": None, "max_mhz": None}
            return {"base_mhz": int(min(frequencies) / 1e6), "max_mhz": int(max(frequencies) / 1e6)}
        except Exception as e:
            _warn(f"Failed to get AMD {label} clock: {e}")
            return {"base_mhz": None, "max_mhz": None}

    def get_clocks(self, visible_index):
        def read(handle):
            kinds = self._amdsmi.AmdSmiClkType
            compute = self._domain(handle, kinds.GFX, "compute")
            memory = self._domain(handle, kinds.MEM, "memory")
            if all(v is None for v in list(compute.values()) + list(memory.values())):
                return None
            return {"compute": compute, "memory": memory}

        return self._query(visible_index, read, None, "Failed to get AMD clocks via amdsmi")

    def _normalise_link(self, answer):
        amdsmi = self._amdsmi
        if answer is None:
            return "unknown"
        if isinstance(answer, dict):
            answer = answer.get("link_type", answer.get("type"))
        elif isinstance(answer, (list, tuple)):
            answer = answer[0] if answer else None
        if answer is None:
            return "unknown"
        link_types = getattr(amdsmi, "AmdSmiIoLinkType", None)
        if link_types is not None:
            if answer == getattr(link_types, "XGMI", object()):
                return "xgmi"
            if answer == getattr(link_types, "PCIEXPRESS", object()):
                return "pcie_host_bridge"
        text = str(answer).lower()
        if "xgmi" in text:
            return "xgmi"
        if "pcie" in text or "pciexpress" in text:
            return "pcie_host_bridge"
        if "numa" in text or "node" in text or "cpu" in text:
            return "cpu_interconnect"
        return "unknown"

    def _topology(self, src, dst):
        try:
            amdsmi = self._amdsmi
            src_phys = self.visible_to_physical_index(src)
            dst_phys = self.visible_to_physical_index(dst)
            if not (0 <= src_phys < len(self._handles) and 0 <= dst_phys < len(self._handles)):
                return "unknown"
            query = None
            for name in ("amdsmi_topo_get_link_type", "amdsmi_get_link_type", "amdsmi_topo_get_link_info"):
                query = getattr(amdsmi, name, None)
                if query is not None:
                    break
            if query is None:
                return "unknown"
            src_handle, dst_handle = self._handles[src_phys], self._handles[dst_phys]
            for args in ((src_handle, dst_handle), (src_handle, dst_phys), (src_phys, dst_phys)):
                try:
                    return self._normalise_link(query(*args))
                except TypeError:
                    continue
            return "unknown"
        except Exception as e:
            _warn(f"amdsmi topology query failed: {e}")
            return "unknown"

    def get_connection_type(self, src, dst):
        return self._classify_connection(src, dst, "AMD")


_HANDLE = None


def _detect_vendor(torch):
    if getattr(torch.version, "hip", None):
        return "amd"
    name = str(torch.cuda.get_device_name(0)).lower()
    if "amd" in name or "radeon" in name:
        return "amd"
    return "nvidia"


def get_accelerator_handle():
    """The process's telemetry handle, built on first use."""
    global _HANDLE
    import torch

    if not torch.cuda.is_available() or torch.cuda.device_count() == 0:
        raise RuntimeError("No CUDA-compatible GPU detected")
    vendor = _detect_vendor(torch)
    if _HANDLE is not None and _HANDLE.vendor == vendor:
        return _HANDLE
    if _HANDLE is not None:
        _HANDLE.shutdown()
        _HANDLE = None
    _HANDLE = AmdAcceleratorHandle() if vendor == "amd" else NvidiaAcceleratorHandle()
    return _HANDLE


def shutdown_accelerator_handle():
    global _HANDLE
    if _HANDLE is not None:
        handle, _HANDLE = _HANDLE, None
        handle.shutdown()


def emit_document(produce, failure_label):
    """Run `produce` and write the one document (text) it returns on standard output.

    Only that document may reach standard output: anything a library prints on
    the way goes to standard error instead. A failure is reported on standard
    error as "Error in <failure_label>: <reason>". The telemetry handle is shut
    down either way. Returns the exit status, 0 or 1 after a failure.
    """
    stdout = sys.stdout
    sys.stdout = sys.stderr
    status = 0
    try:
        document = produce()
        stdout.write(document + "\n")
        stdout.flush()
    except Exception as e:
        print(f"Error in {failure_label}: {e}", file=sys.stderr)
        status = 1
    finally:
        sys.stdout = stdout
        try:
            shutdown_accelerator_handle()
        except Exception:
            pass
    return status
