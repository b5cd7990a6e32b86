"""The telemetry handle over simulated NVML and amdsmi, and the nvidia-smi topology mapping."""

import sys

import pytest

import accelerator_handle as ah
from conftest import NVIDIA_SMI_FIXTURES


def topo(name):
    return (NVIDIA_SMI_FIXTURES / f"topo-m__{name}.txt").read_text()


class TestVisibleToPhysical:
    @pytest.mark.parametrize("variable, visible, physical", [
        (None, 1, 1),
        ("", 1, 1),
        ("2,3", 1, 3),
        ("2,3", 0, 2),
        (" 2 , ,3 ", 1, 3),
        ("2,3", 2, 2),  # out of range keeps the index
        ("GPU-8e1c5f7a-1111-2222-3333-444455556666,1", 1, 1),  # a UUID disables the mapping
    ])
    def test_mapping(self, monkeypatch, variable, visible, physical):
        if variable is None:
            monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
        else:
            monkeypatch.setenv("CUDA_VISIBLE_DEVICES", variable)
        assert ah.AcceleratorHandle().visible_to_physical_index(visible) == physical


class TestTopologyMatrix:
    @pytest.mark.parametrize("cell, expected", [
        ("NV18", "nvlink_v4_18x"), ("NV12", "nvlink_v4_12x"), ("NV6", "nvlink_v4_6x"), ("NV4", "nvlink_v3_4x"),
        ("NV3", "nvlink_v2_3x"), ("NV2", "nvlink_v2_2x"), ("NV1", "nvlink_v1_1x"), ("NVX", "nvlink_unknown"),
        ("X", "self"), ("PHB", "pcie_host_bridge"), ("PXB", "pcie_cross_bridge"), ("PIX", "pcie_intermediate"),
        ("SOC", "soc_interconnect"), ("NODE", "cpu_interconnect"), ("SYS", "system_interconnect"),
        ("CPU", "pcie_cpu"), ("n/a", "unknown"), ("0-63", "unknown"),
    ])
    def test_cells(self, cell, expected):
        assert ah.map_topology_cell(cell) == expected

    @pytest.mark.parametrize("capability, cell, expected, peak_gbs", [
        ((8, 0), "NV12", "nvlink_v3_12x", 300.0),  # A100: 12 third-generation links, 600 GB/s both ways
        ((9, 0), "NV18", "nvlink_v4_18x", 450.0),  # H100: 18 fourth-generation links, 900 GB/s
        ((10, 0), "NV18", "nvlink_v5_18x", 900.0),  # B200: 18 fifth-generation links, 1.8 TB/s
        ((10, 3), "NV18", "nvlink_v5_18x", 900.0),  # B300
        ((7, 0), "NV2", "nvlink_v2_2x", 50.0),  # V100 pair joined by two links
        ((6, 0), "NV1", "nvlink_v1_1x", 20.0),  # P100
        ((8, 9), "NV4", "nvlink_v3_4x", 100.0),  # Ada has no NVLink: the count guess stands
        (None, "NV12", "nvlink_v4_12x", 300.0),  # architecture unknown: the count guess stands
    ])
    def test_nvlink_generation_comes_from_the_architecture(self, capability, cell, expected, peak_gbs):
        label = ah.map_topology_cell(cell, ah.nvlink_generation(capability))
        assert label == expected
        assert ah.nvlink_peak_gbs(label) == peak_gbs

    @pytest.mark.parametrize("label", ["pcie_host_bridge", "nvlink_unknown", "nvlink_v9_4x", "nvlink_v9", None])
    def test_no_peak_without_a_known_generation(self, label):
        assert ah.nvlink_peak_gbs(label) is None

    @pytest.mark.parametrize("label, peak_gbs", [("nvlink_v5", 900.0), ("nvlink_v3", 300.0), ("nvlink_v1", 80.0)])
    def test_a_count_free_label_is_bounded_by_the_generations_most_links(self, label, peak_gbs):
        assert ah.nvlink_peak_gbs(label) == peak_gbs

    @pytest.mark.parametrize("fixture, src, dst, expected", [
        ("4xV100-NV3-mlx5-rows-old-format-traverse", 0, 1, "nvlink_v2_3x"),
        ("4xV100-NV3-mlx5-rows-old-format-traverse", 1, 3, "system_interconnect"),
        ("4xV100-NV3-mlx5-rows-old-format-traverse", 2, 3, "nvlink_v2_3x"),
        ("8xH100-NV18-12NIC-580.126.20-tabs", 3, 7, "nvlink_v4_18x"),
        ("8xH100-NV18-8NIC-570.133.20-spaces", 0, 7, "nvlink_v4_18x"),
        ("7xB300-NV18-no-NIC-610.57.04-spaces", 5, 6, "nvlink_v4_18x"),  # no architecture given
        ("2GPU-mlx5-rows-old-format-della", 0, 1, "system_interconnect"),
        ("h100-80gb-hbm3-590.48.01", 0, 1, "unknown"),  # one GPU: no GPU1 header
        ("l40s-595.80", 0, 0, "unknown"),
        ("4xV100-NV3-mlx5-rows-old-format-traverse", 7, 0, "unknown"),  # no such row
    ])
    def test_real_matrices(self, fixture, src, dst, expected):
        assert ah.parse_topology_matrix(topo(fixture), src, dst) == expected

    def test_diagonal_of_real_matrix_is_self(self):
        assert ah.parse_topology_matrix(topo("8xH100-NV18-8NIC-570.133.20-spaces"), 4, 4) == "self"


def nvidia_config(**gpu_extra):
    gpu = {"uuid": "GPU-0a0a", "power": {"limit_w": 400.0}}
    gpu.update(gpu_extra)
    return {"vendor": "nvidia", "gpus": [gpu, {"uuid": "GPU-1b1b", "nvlink_enabled": [True, True]}]}


NODE_MATRIX = "\tGPU0\tGPU1\tCPU Affinity\nGPU0\t X \tNODE\t0-7\nGPU1\tNODE\t X \t0-7\n"


class TestNvidiaHandle:
    def test_readings(self, sim):
        sim(nvidia_config(throttle_reasons=0x1 | 0x4 | 0x8 | 0x40, performance_state=2))
        handle = ah.get_accelerator_handle()
        assert isinstance(handle, ah.NvidiaAcceleratorHandle)
        assert ah.get_accelerator_handle() is handle
        assert handle.get_device_id(0) == "GPU-0a0a"
        assert handle.get_power(0) == 70.0
        assert handle.get_power_limit_w(0) == 400.0
        assert handle.get_temperature(0) == 30
        assert handle.get_total_vram_mib(0) == 81559.0
        assert handle.get_l2_cache_size_bytes(0) == 50 * 1024 * 1024
        assert handle.get_throttle_reasons(0) == ["HW Slowdown", "HW Thermal Slowdown"]
        assert handle.get_performance_state(0) == "P2"
        assert handle.get_core_clock_mhz(0) == 345
        clocks = handle.get_clocks(0)
        assert clocks["compute"] == {"base_mhz": 1755, "max_mhz": 1980, "application_mhz": 1755,
                                     "max_customer_boost_mhz": 1980}
        assert clocks["memory"]["max_customer_boost_mhz"] is None

    def test_visible_index_reads_the_physical_gpu(self, sim, monkeypatch):
        sim(nvidia_config())
        monkeypatch.setenv("CUDA_VISIBLE_DEVICES", "1")
        handle = ah.get_accelerator_handle()
        assert handle.get_device_id(0) == "GPU-1b1b"

    def test_every_query_survives_failing_nvml(self, sim):
        sim(nvidia_config(faults={"nvml_fail": ["*"]}))
        handle = ah.get_accelerator_handle()
        with pytest.warns(UserWarning):
            answers = {
                "id": handle.get_device_id(0), "power": handle.get_power(0), "temp": handle.get_temperature(0),
                "core": handle.get_core_utilization_p(0), "mem": handle.get_memory_utilization_p(0),
                "sm": handle.get_core_clock_mhz(0), "memclk": handle.get_memory_clock_mhz(0),
                "vram": handle.get_total_vram_mib(0), "limit": handle.get_power_limit_w(0),
                "throttle": handle.get_throttle_reasons(0), "pstate": handle.get_performance_state(0),
                "energy": handle.get_total_energy_mj(0), "clocks": handle.get_clocks(0),
            }
        none = {"base_mhz": None, "max_mhz": None, "application_mhz": None, "max_customer_boost_mhz": None}
        assert answers == {
            "id": "GPU-0", "power": -1.0, "temp": -1, "core": -1, "mem": -1, "sm": -1, "memclk": -1,
            "vram": -1, "limit": None, "throttle": [], "pstate": None, "energy": -1,
            "clocks": {"compute": none, "memory": none},
        }

    def test_missing_device_handle_gives_defaults(self, sim, monkeypatch):
        sim(nvidia_config())
        monkeypatch.setenv("CUDA_VISIBLE_DEVICES", "0,7")
        handle = ah.get_accelerator_handle()
        with pytest.warns(UserWarning, match="Failed to get NVML handle for device 1"):
            assert handle.get_power(1) == -1.0
            assert handle.get_clocks(1) is None
            assert handle.get_device_id(1) == "GPU-7"

    @pytest.mark.parametrize("config, message", [
        ({"faults": {"cuda_unavailable": True}}, "No CUDA-compatible GPU detected"),
        ({"faults": {"nvml_init_fails": True}}, "Failed to initialize NVML: Driver Not Loaded"),
    ])
    def test_construction_failures(self, sim, config, message):
        sim({"gpus": [{}], **config})
        with pytest.raises(RuntimeError, match=message):
            ah.get_accelerator_handle()

    def test_missing_bindings(self, sim, monkeypatch):
        sim(nvidia_config())
        monkeypatch.setitem(sys.modules, "pynvml", None)
        with pytest.raises(RuntimeError) as error:
            ah.get_accelerator_handle()
        assert str(error.value) == (
            "NVIDIA GPU detected but 'pynvml' library is not installed.\nInstall it with: pip install pynvml")

    @pytest.mark.parametrize("matrix, peer, expected", [
        (NODE_MATRIX, True, "cpu_interconnect_with_p2p"),
        (NODE_MATRIX, False, "cpu_interconnect_no_p2p"),
        (None, True, "nvlink_v4_3x"),  # the V100 board's three links, named for the simulated H100s
    ])
    def test_connection_type_from_nvidia_smi(self, sim, fake_nvidia_smi, matrix, peer, expected):
        if matrix is None:
            fake_nvidia_smi(NVIDIA_SMI_FIXTURES / "topo-m__4xV100-NV3-mlx5-rows-old-format-traverse.txt")
        else:
            fake_nvidia_smi(text=matrix)
        sim({**nvidia_config(), "peer_access": peer})
        assert ah.get_accelerator_handle().get_connection_type(0, 1) == expected

    @pytest.mark.parametrize("name, capability, fixture, expected", [
        ("NVIDIA B300 SXM6 AC", [10, 3], "7xB300-NV18-no-NIC-610.57.04-spaces", "nvlink_v5_18x"),
        ("NVIDIA H100 80GB HBM3", [9, 0], "8xH100-NV18-8NIC-570.133.20-spaces", "nvlink_v4_18x"),
        ("Tesla V100-SXM2-32GB", [7, 0], "4xV100-NV3-mlx5-rows-old-format-traverse", "nvlink_v2_3x"),
    ])
    def test_connection_type_names_the_generation_of_the_gpus(self, sim, fake_nvidia_smi, name, capability,
                                                              fixture, expected):
        fake_nvidia_smi(NVIDIA_SMI_FIXTURES / f"topo-m__{fixture}.txt")
        gpu = {"name": name, "compute_capability": capability}
        sim({"vendor": "nvidia", "gpus": [gpu, gpu]})
        assert ah.get_accelerator_handle().get_connection_type(0, 1) == expected

    def test_nvidia_smi_failure_is_reported_as_such(self, sim, fake_nvidia_smi):
        fake_nvidia_smi(NVIDIA_SMI_FIXTURES / "topo-m-error__geforce-rtx-2080-super-591.86-windows.txt", status=255)
        sim(nvidia_config())
        assert ah.get_accelerator_handle().get_connection_type(0, 1) == "nvidia_smi_failed"

    @pytest.mark.parametrize("src, peer, expected", [
        (1, True, "nvlink_v4"),  # GPU1 (an H100) reports link 0 up
        (0, True, "pcie_or_cpu_interconnect"),  # GPU0 has no NVLink
        (0, False, "no_p2p_access"),
    ])
    def test_connection_type_without_nvidia_smi(self, sim, monkeypatch, tmp_path, src, peer, expected):
        monkeypatch.setenv("PATH", str(tmp_path))
        sim({**nvidia_config(), "peer_access": peer})
        handle = ah.get_accelerator_handle()
        with pytest.warns(UserWarning, match="nvidia-smi topo parsing failed"):
            assert handle.get_connection_type(src, 1 - src) == expected


def amd_config(**gpu_extra):
    gpu = {"name": "AMD Instinct MI300X", "serial": "0x5a1d6b3c2e1f0a9b", "l2_cache_bytes": 4 * 1024 * 1024,
           "power": {"limit_w": 750.0}}
    gpu.update(gpu_extra)
    return {"vendor": "amd", "gpus": [gpu, {"name": "AMD Instinct MI300X", "serial": "N/A"}]}


class TestAmdHandle:
    def test_readings(self, sim):
        sim(amd_config())
        handle = ah.get_accelerator_handle()
        assert isinstance(handle, ah.AmdAcceleratorHandle)
        assert handle.get_device_id(0) == "0x5a1d6b3c2e1f0a9b"
        assert handle.get_device_id(1) == "GPU-1"
        assert handle.get_power(0) == 70.0
        assert handle.get_power_limit_w(0) == 750.0
        assert handle.get_temperature(0) == 30
        assert handle.get_core_utilization_p(0) == 0
        assert handle.get_total_vram_mib(0) == 81559
        assert handle.get_l2_cache_size_bytes(0) == 4 * 1024 * 1024
        assert handle.get_performance_state(0) == "AMDSMI_DEV_PERF_LEVEL_AUTO"
        assert handle.get_clocks(0) == {"compute": {"base_mhz": 500, "max_mhz": 2100},
                                        "memory": {"base_mhz": 900, "max_mhz": 1300}}
        assert handle.get_connection_type(0, 1) == "xgmi"
        assert handle.get_throttle_reasons(0) == []

    def test_every_query_survives_failing_amdsmi(self, sim):
        sim(amd_config(faults={"amdsmi_fail": ["*"]}))
        handle = ah.get_accelerator_handle()
        with pytest.warns(UserWarning):
            assert handle.get_power(0) == -1.0
            assert handle.get_l2_cache_size_bytes(0) == 0
            assert handle.get_power_limit_w(0) is None
            assert handle.get_performance_state(0) is None
            assert handle.get_clocks(0) is None
            assert handle.get_connection_type(0, 1) == "pcie_or_cpu_interconnect"
        assert handle.get_device_id(0) == "GPU-0"
        assert handle.get_core_utilization_p(0) == -1
        assert handle.get_memory_utilization_p(0) == -1
        assert handle.get_core_clock_mhz(0) == -1
        assert handle.get_total_vram_mib(0) == -1
        assert handle.get_temperature(0) == 30  # read through torch, not amdsmi

    def test_failed_initialisation_leaves_no_handles(self, sim):
        sim({**amd_config(), "faults": {"amdsmi_init_fails": True}})
        with pytest.warns(UserWarning, match="Failed to initialize AMD SMI"):
            handle = ah.get_accelerator_handle()
        assert handle.get_handle(0) is None
        assert handle.get_core_utilization_p(0) == -1
        assert handle.get_clocks(0) is None
        assert handle.get_device_id(0) == "GPU-0"


def test_safe_round():
    assert ah.safe_round(None) is None
    assert ah.safe_round(1.23456) == 1.23
    assert ah.safe_round(1.23456, 3) == 1.235
    assert ah.safe_round(-1.0) == -1.0
