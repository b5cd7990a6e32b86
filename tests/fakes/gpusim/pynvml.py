"""Simulated NVML Python bindings (the nvidia-ml-py `pynvml` module) over gpusim.

NVML sees every physical GPU, whatever CUDA_VISIBLE_DEVICES says.  A GPU's
"faults": {"nvml_fail": [function names or "*"]} makes those calls raise
NVMLError; the machine fault "nvml_init_fails" makes nvmlInit raise.
"""

import os
import types

import gpusim

gpusim.configure_from_environment()

NVML_SUCCESS = 0
NVML_ERROR_UNINITIALIZED = 1
NVML_ERROR_INVALID_ARGUMENT = 2
NVML_ERROR_NOT_SUPPORTED = 3
NVML_ERROR_NO_PERMISSION = 4
NVML_ERROR_NOT_FOUND = 6
NVML_ERROR_DRIVER_NOT_LOADED = 9
NVML_ERROR_GPU_IS_LOST = 15
NVML_ERROR_UNKNOWN = 999

NVML_FEATURE_DISABLED = 0
NVML_FEATURE_ENABLED = 1

NVML_TEMPERATURE_GPU = 0

NVML_CLOCK_GRAPHICS = 0
NVML_CLOCK_SM = 1
NVML_CLOCK_MEM = 2
NVML_CLOCK_VIDEO = 3

nvmlClocksEventReasonNone = 0x0
nvmlClocksEventReasonGpuIdle = 0x1
nvmlClocksEventReasonApplicationsClocksSetting = 0x2
nvmlClocksEventReasonSwPowerCap = 0x4
nvmlClocksThrottleReasonHwSlowdown = 0x8
nvmlClocksEventReasonSyncBoost = 0x10
nvmlClocksEventReasonSwThermalSlowdown = 0x20
nvmlClocksThrottleReasonHwThermalSlowdown = 0x40
nvmlClocksThrottleReasonHwPowerBrakeSlowdown = 0x80
nvmlClocksEventReasonDisplayClockSetting = 0x100
nvmlClocksThrottleReasonNone = nvmlClocksEventReasonNone
nvmlClocksThrottleReasonGpuIdle = nvmlClocksEventReasonGpuIdle
nvmlClocksThrottleReasonApplicationsClocksSetting = nvmlClocksEventReasonApplicationsClocksSetting
nvmlClocksThrottleReasonUserDefinedClocks = nvmlClocksEventReasonApplicationsClocksSetting
nvmlClocksThrottleReasonSwPowerCap = nvmlClocksEventReasonSwPowerCap
nvmlClocksThrottleReasonSyncBoost = nvmlClocksEventReasonSyncBoost
nvmlClocksThrottleReasonSwThermalSlowdown = nvmlClocksEventReasonSwThermalSlowdown
nvmlClocksThrottleReasonDisplayClockSetting = nvmlClocksEventReasonDisplayClockSetting
nvmlClocksThrottleReasonAll = 0x1FF
nvmlClocksEventReasonAll = nvmlClocksThrottleReasonAll

_ERROR_TEXT = {
    NVML_ERROR_UNINITIALIZED: "Uninitialized",
    NVML_ERROR_INVALID_ARGUMENT: "Invalid Argument",
    NVML_ERROR_NOT_SUPPORTED: "Not Supported",
    NVML_ERROR_NO_PERMISSION: "Insufficient Permissions",
    NVML_ERROR_NOT_FOUND: "Not Found",
    NVML_ERROR_DRIVER_NOT_LOADED: "Driver Not Loaded",
    NVML_ERROR_GPU_IS_LOST: "GPU is lost",
    NVML_ERROR_UNKNOWN: "Unknown Error",
}


class NVMLError(Exception):
    _subclasses = {}

    def __new__(cls, value):
        subclass = NVMLError._subclasses.get(value, cls) if cls is NVMLError else cls
        error = Exception.__new__(subclass)
        error.value = value
        return error

    def __init__(self, value):
        super().__init__(value)
        self.value = value

    def __str__(self):
        return _ERROR_TEXT.get(self.value, f"NVML error {self.value}")


def _error_class(name, value):
    subclass = type(name, (NVMLError,), {})
    NVMLError._subclasses[value] = subclass
    return subclass


NVMLError_Uninitialized = _error_class("NVMLError_Uninitialized", NVML_ERROR_UNINITIALIZED)
NVMLError_InvalidArgument = _error_class("NVMLError_InvalidArgument", NVML_ERROR_INVALID_ARGUMENT)
NVMLError_NotSupported = _error_class("NVMLError_NotSupported", NVML_ERROR_NOT_SUPPORTED)
NVMLError_NoPermission = _error_class("NVMLError_NoPermission", NVML_ERROR_NO_PERMISSION)
NVMLError_NotFound = _error_class("NVMLError_NotFound", NVML_ERROR_NOT_FOUND)
NVMLError_DriverNotLoaded = _error_class("NVMLError_DriverNotLoaded", NVML_ERROR_DRIVER_NOT_LOADED)
NVMLError_GpuIsLost = _error_class("NVMLError_GpuIsLost", NVML_ERROR_GPU_IS_LOST)
NVMLError_Unknown = _error_class("NVMLError_Unknown", NVML_ERROR_UNKNOWN)

_init_count = 0


class _Handle:
    def __init__(self, device):
        self.device = device

    def __repr__(self):
        return f"<nvmlDevice_t {self.device.index}>"


def nvmlInit():
    global _init_count
    machine = gpusim.machine()
    if machine.vendor != "nvidia" or machine.fault("nvml_init_fails"):
        raise NVMLError(NVML_ERROR_DRIVER_NOT_LOADED)
    _init_count += 1


def nvmlInitWithFlags(flags):
    nvmlInit()


def nvmlShutdown():
    global _init_count
    if _init_count == 0:
        raise NVMLError(NVML_ERROR_UNINITIALIZED)
    _init_count -= 1
    if gpusim.machine().fault("nvml_shutdown_fails"):
        raise NVMLError(NVML_ERROR_UNKNOWN)


def _check(name, handle=None):
    if _init_count == 0:
        raise NVMLError(NVML_ERROR_UNINITIALIZED)
    if handle is not None:
        if not isinstance(handle, _Handle):
            raise NVMLError(NVML_ERROR_INVALID_ARGUMENT)
        failing = handle.device.fault("nvml_fail") or []
        if "*" in failing or name in failing:
            raise NVMLError(NVML_ERROR_UNKNOWN)
        return handle.device
    return None


def nvmlSystemGetDriverVersion():
    _check("nvmlSystemGetDriverVersion")
    return gpusim.machine().config["driver_version"]


def nvmlSystemGetCudaDriverVersion():
    _check("nvmlSystemGetCudaDriverVersion")
    major, _, minor = gpusim.machine().config["cuda_version"].partition(".")
    return int(major) * 1000 + int(minor or 0) * 10


nvmlSystemGetCudaDriverVersion_v2 = nvmlSystemGetCudaDriverVersion


def nvmlDeviceGetCount():
    _check("nvmlDeviceGetCount")
    return len(gpusim.machine().devices)


def nvmlDeviceGetHandleByIndex(index):
    _check("nvmlDeviceGetHandleByIndex")
    devices = gpusim.machine().devices
    if not isinstance(index, int) or not 0 <= index < len(devices):
        raise NVMLError(NVML_ERROR_INVALID_ARGUMENT)
    return _Handle(devices[index])


def nvmlDeviceGetHandleByUUID(uuid):
    _check("nvmlDeviceGetHandleByUUID")
    if isinstance(uuid, bytes):
        uuid = uuid.decode()
    for device in gpusim.machine().devices:
        if device.uuid == uuid:
            return _Handle(device)
    raise NVMLError(NVML_ERROR_NOT_FOUND)


def nvmlDeviceGetName(handle):
    return _check("nvmlDeviceGetName", handle).name


def nvmlDeviceGetUUID(handle):
    return _check("nvmlDeviceGetUUID", handle).uuid


def nvmlDeviceGetIndex(handle):
    return _check("nvmlDeviceGetIndex", handle).index


def nvmlDeviceGetCudaComputeCapability(handle):
    return _check("nvmlDeviceGetCudaComputeCapability", handle).capability


def nvmlDeviceGetPowerUsage(handle):
    return int(round(_check("nvmlDeviceGetPowerUsage", handle).power_w() * 1000))


def nvmlDeviceGetPowerManagementLimit(handle):
    return int(round(float(_check("nvmlDeviceGetPowerManagementLimit", handle).cfg["power"]["limit_w"]) * 1000))


def nvmlDeviceGetEnforcedPowerLimit(handle):
    return int(round(float(_check("nvmlDeviceGetEnforcedPowerLimit", handle).cfg["power"]["limit_w"]) * 1000))


def nvmlDeviceGetPowerManagementDefaultLimit(handle):
    power = _check("nvmlDeviceGetPowerManagementDefaultLimit", handle).cfg["power"]
    default = power.get("default_limit_w")
    return int(round(float(power["limit_w"] if default is None else default) * 1000))


class c_nvmlProcessInfo_t:
    """One process with a compute context on a device: its pid, its memory in
    bytes (None where NVML reports it unavailable), and MIG instance ids."""

    def __init__(self, pid, used_bytes):
        self.pid = pid
        self.usedGpuMemory = used_bytes
        self.gpuInstanceId = 0xFFFFFFFF
        self.computeInstanceId = 0xFFFFFFFF


def nvmlDeviceGetComputeRunningProcesses(handle):
    # The device's configured other processes, and this process once it has
    # a context there (memory reserved or work run on the device).
    device = _check("nvmlDeviceGetComputeRunningProcesses", handle)
    out = []
    if device.reserved > 0 or device.busy:
        out.append(c_nvmlProcessInfo_t(os.getpid(), device.reserved))
    for p in device.cfg.get("processes") or []:
        used = p.get("used_mib")
        out.append(c_nvmlProcessInfo_t(int(p["pid"]), None if used is None else int(used) * 1024 * 1024))
    return out


def nvmlDeviceGetTotalEnergyConsumption(handle):
    return int(_check("nvmlDeviceGetTotalEnergyConsumption", handle).energy_total_mj())


def nvmlDeviceGetTemperature(handle, sensor):
    device = _check("nvmlDeviceGetTemperature", handle)
    if sensor != NVML_TEMPERATURE_GPU:
        raise NVMLError(NVML_ERROR_INVALID_ARGUMENT)
    return int(round(device.temperature_c()))


def nvmlDeviceGetUtilizationRates(handle):
    gpu, memory = _check("nvmlDeviceGetUtilizationRates", handle).utilization()
    return types.SimpleNamespace(gpu=int(gpu), memory=int(memory))


def nvmlDeviceGetMemoryInfo(handle):
    device = _check("nvmlDeviceGetMemoryInfo", handle)
    used = device.total_bytes - device.free_bytes()
    return types.SimpleNamespace(total=device.total_bytes, free=device.free_bytes(), used=used)


def _clock(device, field):
    value = device.cfg["clocks"].get(field)
    if value is None:
        raise NVMLError(NVML_ERROR_NOT_SUPPORTED)
    return int(value)


_CLOCK_FIELDS = {
    NVML_CLOCK_GRAPHICS: "graphics",
    NVML_CLOCK_SM: "sm",
    NVML_CLOCK_MEM: "mem",
}


def _clock_kind(clock_type):
    if clock_type not in _CLOCK_FIELDS:
        raise NVMLError(NVML_ERROR_INVALID_ARGUMENT)
    return _CLOCK_FIELDS[clock_type]


def nvmlDeviceGetClockInfo(handle, clock_type):
    device = _check("nvmlDeviceGetClockInfo", handle)
    kind = _clock_kind(clock_type)
    if kind == "sm":
        return int(device.sm_clock_mhz())
    if kind == "mem":
        return int(device.mem_clock_mhz())
    return _clock(device, "graphics_mhz")


def nvmlDeviceGetMaxClockInfo(handle, clock_type):
    return _clock(_check("nvmlDeviceGetMaxClockInfo", handle), f"max_{_clock_kind(clock_type)}_mhz")


def nvmlDeviceGetApplicationsClock(handle, clock_type):
    return _clock(_check("nvmlDeviceGetApplicationsClock", handle), f"app_{_clock_kind(clock_type)}_mhz")


def nvmlDeviceGetDefaultApplicationsClock(handle, clock_type):
    return _clock(_check("nvmlDeviceGetDefaultApplicationsClock", handle), f"default_app_{_clock_kind(clock_type)}_mhz")


def nvmlDeviceGetMaxCustomerBoostClock(handle, clock_type):
    return _clock(_check("nvmlDeviceGetMaxCustomerBoostClock", handle), f"max_boost_{_clock_kind(clock_type)}_mhz")


def nvmlDeviceGetCurrentClocksThrottleReasons(handle):
    return _check("nvmlDeviceGetCurrentClocksThrottleReasons", handle).throttle_mask()


def nvmlDeviceGetCurrentClocksEventReasons(handle):
    return _check("nvmlDeviceGetCurrentClocksEventReasons", handle).throttle_mask()


def nvmlDeviceGetPerformanceState(handle):
    return _check("nvmlDeviceGetPerformanceState", handle).performance_state()


def nvmlDeviceGetNvLinkState(handle, link):
    device = _check("nvmlDeviceGetNvLinkState", handle)
    links = device.cfg.get("nvlink_enabled") or []
    if not links:
        raise NVMLError(NVML_ERROR_NOT_SUPPORTED)
    if not 0 <= link < len(links):
        raise NVMLError(NVML_ERROR_INVALID_ARGUMENT)
    return NVML_FEATURE_ENABLED if links[link] else NVML_FEATURE_DISABLED


def _pcie_link(name, handle, field):
    device = _check(name, handle)
    return device.pcie_link(device.in_use())[field]


def nvmlDeviceGetCurrPcieLinkGeneration(handle):
    return _pcie_link("nvmlDeviceGetCurrPcieLinkGeneration", handle, 0)


def nvmlDeviceGetCurrPcieLinkWidth(handle):
    return _pcie_link("nvmlDeviceGetCurrPcieLinkWidth", handle, 1)


def nvmlDeviceGetMaxPcieLinkGeneration(handle):
    return _pcie_link("nvmlDeviceGetMaxPcieLinkGeneration", handle, 2)


def nvmlDeviceGetMaxPcieLinkWidth(handle):
    return _pcie_link("nvmlDeviceGetMaxPcieLinkWidth", handle, 3)


class c_nvmlPciInfo_t:
    """The members of NVML's nvmlPciInfo_t the scripts read; busId as ctypes gives a char array: bytes."""

    def __init__(self, bus_id):
        self.busId = bus_id.encode("ascii")
        self.busIdLegacy = bus_id[4:].encode("ascii")
        self.domain = int(bus_id.split(":")[0], 16)
        self.bus = int(bus_id.split(":")[1], 16)
        self.device = int(bus_id.split(":")[2].split(".")[0], 16)


def nvmlDeviceGetPciInfo(handle):
    device = _check("nvmlDeviceGetPciInfo", handle)
    return c_nvmlPciInfo_t(device.pci_bus_id)  # NVML_DEVICE_PCI_BUS_ID_FMT: "%08X:%02X:%02X.0"
