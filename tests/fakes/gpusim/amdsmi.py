"""Simulated AMD SMI Python library (`amdsmi`) over gpusim.

Dictionary keys and units follow the library's documentation: power in W,
VRAM in MB, cache sizes in KB, clock-frequency tables in Hz.  A GPU's
"faults": {"amdsmi_fail": [function names or "*"]} makes those calls raise
AmdSmiLibraryException; the machine fault "amdsmi_init_fails" makes
amdsmi_init raise.
"""

import enum

import gpusim

gpusim.configure_from_environment()


class AmdSmiException(Exception):
    pass


class AmdSmiLibraryException(AmdSmiException):
    def __init__(self, err_code):
        super().__init__(err_code)
        self.err_code = err_code

    def get_error_code(self):
        return self.err_code

    def __str__(self):
        return f"Error code:\n\t{self.err_code} | AMDSMI_STATUS_UNKNOWN_ERROR - An unknown error occurred"


class AmdSmiParameterException(AmdSmiException):
    pass


class AmdSmiInitFlags(enum.IntEnum):
    INIT_ALL_PROCESSORS = 0xFFFFFFFF
    INIT_AMD_CPUS = 1 << 0
    INIT_AMD_GPUS = 1 << 1
    INIT_NON_AMD_CPUS = 1 << 2
    INIT_NON_AMD_GPUS = 1 << 3


class AmdSmiClkType(enum.IntEnum):
    SYS = 0
    GFX = 0
    DF = 1
    DCEF = 2
    SOC = 3
    MEM = 4
    PCIE = 5
    VCLK0 = 6
    VCLK1 = 7
    DCLK0 = 8
    DCLK1 = 9


class AmdSmiIoLinkType(enum.IntEnum):
    UNDEFINED = 0
    PCIEXPRESS = 1
    XGMI = 2
    NUMBER_OF_TYPES = 3


class AmdSmiTemperatureType(enum.IntEnum):
    EDGE = 0
    HOTSPOT = 1
    JUNCTION = 1
    VRAM = 2


class AmdSmiTemperatureMetric(enum.IntEnum):
    CURRENT = 0


_initialised = False


class _ProcessorHandle:
    def __init__(self, device):
        self.device = device

    def __repr__(self):
        return f"<amdsmi_processor_handle {self.device.index}>"


def amdsmi_init(flag=AmdSmiInitFlags.INIT_AMD_GPUS):
    global _initialised
    machine = gpusim.machine()
    if machine.vendor != "amd" or machine.fault("amdsmi_init_fails"):
        raise AmdSmiLibraryException(34)
    _initialised = True


def amdsmi_shut_down():
    global _initialised
    if not _initialised:
        raise AmdSmiLibraryException(32)
    _initialised = False


def _check(name, handle=None):
    if not _initialised:
        raise AmdSmiLibraryException(32)
    if handle is None:
        return None
    if not isinstance(handle, _ProcessorHandle):
        raise AmdSmiParameterException(f"Invalid processor handle: {handle!r}")
    failing = handle.device.fault("amdsmi_fail") or []
    if "*" in failing or name in failing:
        raise AmdSmiLibraryException(2)
    return handle.device


def amdsmi_get_processor_handles():
    _check("amdsmi_get_processor_handles")
    return [_ProcessorHandle(d) for d in gpusim.machine().devices]


def amdsmi_get_gpu_asic_info(handle):
    device = _check("amdsmi_get_gpu_asic_info", handle)
    return {
        "market_name": device.name,
        "vendor_id": "0x1002",
        "vendor_name": "Advanced Micro Devices Inc. [AMD/ATI]",
        "device_id": "0x74a1",
        "rev_id": "0x00",
        "asic_serial": device.cfg.get("serial") or "N/A",
        "oam_id": device.index,
    }


def amdsmi_get_power_info(handle):
    device = _check("amdsmi_get_power_info", handle)
    power = int(round(device.power_w()))
    return {
        "current_socket_power": power,
        "average_socket_power": power,
        "gfx_voltage": "N/A",
        "soc_voltage": "N/A",
        "mem_voltage": "N/A",
        "power_limit": int(device.cfg["power"]["limit_w"]),
    }


def amdsmi_get_gpu_activity(handle):
    gpu, memory = _check("amdsmi_get_gpu_activity", handle).utilization()
    return {"gfx_activity": int(gpu), "umc_activity": int(memory), "mm_activity": "N/A"}


def amdsmi_get_clock_info(handle, clock_type):
    device = _check("amdsmi_get_clock_info", handle)
    clocks = device.cfg["clocks"]
    if clock_type == AmdSmiClkType.MEM:
        levels = clocks["amd_mem_levels_mhz"]
        current = device.mem_clock_mhz()
    else:
        levels = clocks["amd_gfx_levels_mhz"]
        current = device.sm_clock_mhz()
    return {"clk": int(current), "min_clk": min(levels), "max_clk": max(levels), "clk_locked": False,
            "clk_deep_sleep": False}


def amdsmi_get_clk_freq(handle, clock_type):
    device = _check("amdsmi_get_clk_freq", handle)
    clocks = device.cfg["clocks"]
    levels = clocks["amd_mem_levels_mhz"] if clock_type == AmdSmiClkType.MEM else clocks["amd_gfx_levels_mhz"]
    return {"num_supported": len(levels), "current": len(levels) - 1,
            "frequency": [int(level * 1_000_000) for level in levels]}


def amdsmi_get_gpu_vram_usage(handle):
    device = _check("amdsmi_get_gpu_vram_usage", handle)
    total_mb = device.total_bytes // gpusim.MIB
    used_mb = (device.total_bytes - device.free_bytes()) // gpusim.MIB
    return {"vram_total": int(total_mb), "vram_used": int(used_mb)}


def amdsmi_get_gpu_cache_info(handle):
    device = _check("amdsmi_get_gpu_cache_info", handle)
    l2_kb = int(device.cfg.get("l2_cache_bytes") or 0) // 1024
    return {"cache": [
        {"cache_properties": ["DATA_CACHE", "SIMD_CACHE"], "cache_size": 32, "cache_level": 1,
         "max_num_cu_shared": 1, "num_cache_instance": 304},
        {"cache_properties": ["DATA_CACHE", "SIMD_CACHE"], "cache_size": l2_kb, "cache_level": 2,
         "max_num_cu_shared": 38, "num_cache_instance": 8},
    ]}


def amdsmi_get_gpu_perf_level(handle):
    device = _check("amdsmi_get_gpu_perf_level", handle)
    scripted = device.telemetry("perf_level")
    return scripted if scripted is not None else device.cfg.get("amd_perf_level", "AMDSMI_DEV_PERF_LEVEL_AUTO")


def amdsmi_get_temp_metric(handle, sensor_type, metric):
    return int(round(_check("amdsmi_get_temp_metric", handle).temperature_c()))


def amdsmi_is_P2P_accessible(src, dst):
    a = _check("amdsmi_is_P2P_accessible", src)
    b = _check("amdsmi_is_P2P_accessible", dst)
    return gpusim.machine().peer_access(a.index, b.index)


def amdsmi_topo_get_link_type(src, dst):
    a = _check("amdsmi_topo_get_link_type", src)
    b = _check("amdsmi_topo_get_link_type", dst)
    link = gpusim.machine().config.get("amd_link_types", {}).get(f"{a.index}-{b.index}", "XGMI")
    return {"hops": 1, "type": AmdSmiIoLinkType[link]}


def amdsmi_get_gpu_device_bdf(handle):
    device = _check("amdsmi_get_gpu_device_bdf", handle)
    domain, bus, rest = device.pci_bus_id.split(":")
    return f"{int(domain, 16):04x}:{bus.lower()}:{rest.lower()}"
