#!/usr/bin/python3
"""Fake nvidia-smi and amd-smi for the simulated GPU host.

    fake_smi.py nvidia HOST_JSON [nvidia-smi arguments...]
    fake_smi.py amd    HOST_JSON [amd-smi arguments...]

HOST_JSON is the normalised host description written by make_host.py. The
answers follow the real tools' formats as captured in
tests/fixtures/gpu-tools (the CSV field values of a query come from the
captured H100 "all fields" query, with the host's own name, UUID, memory,
driver and so on put in). Anything the fake was not built for fails the way
the real tool fails (an error text and a non-zero status), so a caller that
asks for something new notices.
"""

import csv
import io
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "fixtures", "gpu-tools"))
ALLFIELDS = os.path.join(FIXTURES, "nvidia-smi", "query-gpu-allfields-csv-header__h100-80gb-hbm3-590.48.01.csv")

# Short names nvidia-smi accepts beside the long ones of its help text.
ALIASES = {
    "gpu_name": "name",
    "gpu_uuid": "uuid",
    "gpu_bus_id": "pci.bus_id",
    "gpu_serial": "serial",
    "retired_pages.sbe": "retired_pages.single_bit_ecc.count",
    "retired_pages.dbe": "retired_pages.double_bit.count",
    "clocks.gr": "clocks.current.graphics",
    "clocks.sm": "clocks.current.sm",
    "clocks.mem": "clocks.current.memory",
    "clocks.applications.gr": "clocks.applications.graphics",
    "clocks.default_applications.gr": "clocks.default_applications.graphics",
    "clocks.max.gr": "clocks.max.graphics",
    "clocks.max.mem": "clocks.max.memory",
    "kmd_version": "driver_version",
}


def fail(text, code=2):
    sys.stdout.write(text + "\n")
    return code


def load_fields():
    """Field name -> (header text, captured value) from the captured all-fields query."""
    with open(ALLFIELDS, newline="") as f:
        rows = list(csv.reader(f, skipinitialspace=True))
    fields = {}
    for header, value in zip(rows[0], rows[1]):
        name = header.split(" [", 1)[0]
        fields[name] = (header, value)
    return fields


def with_unit(value, header):
    """The captured value's unit, applied to a new number ("81559 MiB")."""
    if " [" in header:
        unit = header.split(" [", 1)[1].rstrip("]")
        return f"{value} {unit}"
    return str(value)


def gpu_in_use(host, index):
    """Whether a live simulated process marked GPU `index` in use (gpusim's GPUSIM_STATE_DIR of this host)."""
    directory = os.path.join(os.path.dirname(host["_path"]), "gpusim-state", "in-use")
    try:
        names = os.listdir(directory)
    except OSError:
        return False
    for name in names:
        gpu, _, pid = name.partition("-")
        if gpu != str(index) or not pid.isdigit():
            continue
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            continue
        except OSError:
            pass
        return True
    return False


def gpu_values(host, gpu, fields):
    """The values of one GPU that differ from the capture."""
    mem_total = int(gpu["memory_total_mib"])
    mem_used = int(gpu.get("memory_used_mib", 0))
    reserved = int(fields["memory.reserved"][1].split()[0])
    power = gpu["power"]
    major, minor = gpu["compute_capability"]
    clocks = gpu["clocks"]
    # An administrator's cap (nvidia-smi -pl) lowers the management and the
    # enforced limit; the default limit stays the board's.
    default_limit = float(power.get("default_limit_w") or power["limit_w"])
    # The link as trained and the most the GPU and its slot allow: "current"
    # is the lower of the two ends' (gpucurrent the GPU's own), "max" the most
    # both ends support, as nvidia-smi --help-query-gpu describes them. The
    # current values "may be reduced when the GPU is not in use": a GPU no
    # simulated process works on reads its "idle_gen"/"idle_width".
    link = gpu.get("pcie") or {}
    gen_max = int(link.get("max_gen") or 5)
    width_max = int(link.get("max_width") or 16)
    gen = int(link.get("gen") or gen_max)
    width = int(link.get("width") or width_max)
    if not gpu_in_use(host, gpu["index"]):
        gen = int(link.get("idle_gen") or gen)
        width = int(link.get("idle_width") or width)
    # ECC error counts since the driver loaded (the capture's are 0).
    ecc = gpu.get("ecc_errors", {})
    overrides = {
        "driver_version": host["driver_version"],
        "count": len(host["gpus"]),
        "name": gpu["name"],
        "serial": gpu["serial"],
        "uuid": gpu["uuid"],
        "pci.bus_id": gpu["pci_bus_id"],
        "index": gpu["index"],
        "memory.total": with_unit(mem_total, fields["memory.total"][0]),
        "memory.used": with_unit(mem_used, fields["memory.used"][0]),
        "memory.free": with_unit(max(0, mem_total - mem_used - reserved), fields["memory.free"][0]),
        "compute_cap": f"{major}.{minor}",
        "temperature.gpu": int(gpu["temperature_c"]),
        "power.draw": f"{float(power['idle_w']):.2f} W",
        "power.draw.average": f"{float(power['idle_w']):.2f} W",
        "power.draw.instant": f"{float(power['idle_w']):.2f} W",
        "power.limit": f"{float(power['limit_w']):.2f} W",
        "enforced.power.limit": f"{float(power['limit_w']):.2f} W",
        "power.default_limit": f"{default_limit:.2f} W",
        "power.max_limit": f"{max(default_limit, float(power['limit_w'])):.2f} W",
        "pcie.link.gen.current": gen,
        "pcie.link.gen.gpucurrent": gen,
        "pcie.link.gen.max": gen_max,
        "pcie.link.gen.gpumax": max(gen_max, int(link.get("gpu_max_gen", gen_max))),
        "pcie.link.width.current": width,
        "pcie.link.width.max": width_max,
        "ecc.errors.uncorrected.volatile.total": ecc.get("uncorrected_volatile", 0),
        "ecc.errors.uncorrected.volatile.dram": ecc.get("uncorrected_volatile", 0),
        "ecc.errors.corrected.volatile.total": ecc.get("corrected_volatile", 0),
        "ecc.errors.corrected.volatile.dram": ecc.get("corrected_volatile", 0),
        "clocks.current.sm": f"{clocks['sm_idle_mhz']} MHz",
        "clocks.current.graphics": f"{clocks['sm_idle_mhz']} MHz",
        "clocks.current.memory": f"{clocks['mem_mhz']} MHz",
        "clocks.max.sm": f"{clocks['max_sm_mhz']} MHz",
        "clocks.max.graphics": f"{clocks['max_sm_mhz']} MHz",
        "clocks.max.memory": f"{clocks['max_mem_mhz']} MHz",
    }
    return overrides


def strip_unit(value):
    for unit in (" MiB", " W", " %", " MHz", " us", " ms"):
        if value.endswith(unit):
            return value[: -len(unit)]
    return value


def nvidia_query(host, args, select):
    fields = load_fields()
    query = None
    fmt = None
    for a in args:
        if a.startswith("--query-gpu="):
            query = a.split("=", 1)[1]
        elif a.startswith("--format="):
            fmt = a.split("=", 1)[1]
    if fmt is None:
        return fail('Missing --format option. Please use --format="csv[,noheader][,nounits]".')
    opts = fmt.split(",")
    if opts[0] != "csv" or any(o not in ("csv", "noheader", "nounits") for o in opts):
        return fail(f'"{fmt}" is not a valid format. Please run \'nvidia-smi -h\' for help.')
    names = [n.strip() for n in query.split(",") if n.strip()]
    resolved = []
    for n in names:
        real = ALIASES.get(n, n)
        if real not in fields:
            return fail(f'Field "{n}" is not a valid field to query.')
        resolved.append(real)
    out = io.StringIO()
    if "noheader" not in opts:
        heads = []
        for n, real in zip(names, resolved):
            header = fields[real][0]
            heads.append(n + (" [" + header.split(" [", 1)[1] if " [" in header else ""))
        if "nounits" in opts:
            heads = [h.split(" [", 1)[0] for h in heads]
        out.write(", ".join(heads) + "\n")
    for gpu in select:
        values = gpu_values(host, gpu, fields)
        values.update(retirement_values(host, gpu, resolved))
        row = []
        for real in resolved:
            v = str(values.get(real, fields[real][1]))
            if "nounits" in opts:
                v = strip_unit(v)
            row.append(v)
        out.write(", ".join(row) + "\n")
    sys.stdout.write(out.getvalue())
    return 0


RETIRED_FIELDS = ("timestamp", "gpu_name", "gpu_bus_id", "gpu_serial", "gpu_uuid", "retired_pages.address",
                  "retired_pages.timestamp", "retired_pages.cause")
REMAPPED_FIELDS = ("gpu_name", "gpu_bus_id", "gpu_uuid", "remapped_rows.correctable", "remapped_rows.uncorrectable",
                   "remapped_rows.pending", "remapped_rows.failure")


def csv_options(args):
    fmt = None
    for a in args:
        if a.startswith("--format="):
            fmt = a.split("=", 1)[1]
    if fmt is None:
        return None, fail('Missing --format option. Please use --format="csv[,noheader][,nounits]".')
    opts = fmt.split(",")
    if opts[0] != "csv" or any(o not in ("csv", "noheader", "nounits") for o in opts):
        return None, fail(f'"{fmt}" is not a valid format. Please run \'nvidia-smi -h\' for help.')
    return opts, 0


def query_count(host, gpu, what):
    """How many times this GPU was asked `what` before (0 the first time)."""
    path = os.path.join(os.path.dirname(host["_path"]), f"smi-{what}-{gpu['index']}")
    try:
        with open(path) as f:
            n = int(f.read().strip() or "0")
    except OSError:
        n = 0
    with open(path, "w") as f:
        f.write(str(n + 1))
    return n


def retirement_values(host, gpu, resolved):
    """The retirement fields of --query-gpu for a GPU that scripts them: a
    "retired_pages" GPU (page retirement, before Ampere) counts its retired
    pages as double-bit ones and answers retired_pages.pending "Yes" while its
    "pending" count (a number or {"before", "after"}) is above 0, as the
    driver's "Pending Page Blacklist" does (a yes/no, no count); its
    remapped_rows fields are "[N/A]". A "remapped_rows" GPU answers those
    fields from its block and "[N/A]" for the page ones, as the captured
    H100/L40S queries do."""
    out = {}
    pages = gpu.get("retired_pages")
    rows = gpu.get("remapped_rows")
    if pages and not pages.get("refuse"):
        if "retired_pages.pending" in resolved:
            first = query_count(host, gpu, "pending") == 0
            v = pages.get("pending", 0)
            n = int((v["before"] if first else v["after"]) if isinstance(v, dict) else v)
            out["retired_pages.pending"] = "Yes" if n > 0 else "No"
        r = pages.get("retired", 0)
        out["retired_pages.double_bit.count"] = str(r["after"] if isinstance(r, dict) else r)
        out["retired_pages.single_bit_ecc.count"] = "0"
        for k in ("correctable", "uncorrectable", "pending", "failure"):
            out[f"remapped_rows.{k}"] = "[N/A]"
    elif rows and not rows.get("unsupported"):
        out.update({"remapped_rows.correctable": str(rows.get("correctable", 0)),
                    "remapped_rows.uncorrectable": str(rows.get("uncorrectable", 0)),
                    "remapped_rows.pending": rows.get("pending", "No"),
                    "remapped_rows.failure": rows.get("failure", "No")})
    return out


def nvidia_retired_pages(host, args, select):
    """--query-retired-pages, as the captures show it: on GPUs without page
    retirement (row-remapping GPUs, consumer cards) one "[N/A]" row per cause.
    A GPU's "retired_pages" may hold a "retired" count, as a number or as
    {"before": n, "after": m} for the first and every later query, or
    "refuse": true for a driver that turns the query down (exit 3, "not
    available on target device"; that text is the fake's own)."""
    opts, err = csv_options(args)
    if opts is None:
        return err
    query = [a for a in args if a.startswith("--query-retired-pages=")][0].split("=", 1)[1]
    names = [n.strip() for n in query.split(",") if n.strip()]
    for n in names:
        if n not in RETIRED_FIELDS:
            return fail(f'Field "{n}" is not a valid field to query.')
    rows = []
    for gpu in select:
        cfg = gpu.get("retired_pages") or {}
        if cfg.get("refuse"):
            sys.stdout.write("This operation is not supported on the target device.\n")
            return 3
        first = query_count(host, gpu, "retired") == 0

        def count(key):
            v = cfg.get(key, 0)
            if isinstance(v, dict):
                return int(v["before"] if first else v["after"])
            return int(v)

        pages = [("Double Bit ECC", i) for i in range(count("retired"))]
        base = {"timestamp": "2026/07/14 08:12:38.898", "gpu_name": gpu["name"], "gpu_bus_id": gpu["pci_bus_id"],
                "gpu_serial": gpu["serial"], "gpu_uuid": gpu["uuid"]}
        if not pages:
            for cause in ("Single Bit ECC", "Double Bit ECC"):
                rows.append(dict(base, **{"retired_pages.address": "[N/A]", "retired_pages.timestamp": "[N/A]",
                                          "retired_pages.cause": cause}))
        for cause, i in pages:
            rows.append(dict(base, **{"retired_pages.address": f"0x{0x3f0000 + 16 * i:016x}",
                                      "retired_pages.timestamp": "2026/07/14 08:00:00.000",
                                      "retired_pages.cause": cause}))
    if "noheader" not in opts:
        sys.stdout.write(", ".join(names) + "\n")
    for r in rows:
        sys.stdout.write(", ".join(r[n] for n in names) + "\n")
    return 0


def nvidia_remapped_rows(host, args, select):
    """--query-remapped-rows: one line per GPU from its "remapped_rows"
    ({"correctable", "uncorrectable", "pending": "Yes"/"No", "failure"}; the
    values of the A100 -q capture's block). "unsupported": true prints
    "[N/A]" in every counter, as GPUs without row remapping do."""
    opts, err = csv_options(args)
    if opts is None:
        return err
    query = [a for a in args if a.startswith("--query-remapped-rows=")][0].split("=", 1)[1]
    names = [n.strip() for n in query.split(",") if n.strip()]
    for n in names:
        if n not in REMAPPED_FIELDS:
            return fail(f'Field "{n}" is not a valid field to query.')
    if "noheader" not in opts:
        sys.stdout.write(", ".join(names) + "\n")
    for gpu in select:
        cfg = gpu.get("remapped_rows") or {}
        na = bool(cfg.get("unsupported"))
        values = {"gpu_name": gpu["name"], "gpu_bus_id": gpu["pci_bus_id"], "gpu_uuid": gpu["uuid"],
                  "remapped_rows.correctable": "[N/A]" if na else str(cfg.get("correctable", 0)),
                  "remapped_rows.uncorrectable": "[N/A]" if na else str(cfg.get("uncorrectable", 0)),
                  "remapped_rows.pending": "[N/A]" if na else cfg.get("pending", "No"),
                  "remapped_rows.failure": "[N/A]" if na else cfg.get("failure", "No")}
        sys.stdout.write(", ".join(values[n] for n in names) + "\n")
    return 0


def nvidia_table(host):
    """The default table, laid out as the 550-590 drivers print it (91 columns)."""
    gpus = host["gpus"]
    rule = "+-----------------------------------------+------------------------+----------------------+"
    head = f" NVIDIA-SMI {host['driver_version']:<23}Driver Version: {host['driver_version']:<15}" \
           f"CUDA Version: {host['cuda_version']:<9}"
    lines = [
        "Tue Jul 14 08:12:38 2026       ",
        "+" + "-" * 89 + "+",
        "|" + head.ljust(89) + "|",
        rule,
        "| GPU  Name                 Persistence-M | Bus-Id          Disp.A | Volatile Uncorr. ECC |",
        "| Fan  Temp   Perf          Pwr:Usage/Cap |           Memory-Usage | GPU-Util  Compute M. |",
        "|                                         |                        |               MIG M. |",
        "|=========================================+========================+======================|",
    ]

    def row(a, b, c):
        return f"|{a:<41}|{b:<24}|{c:<22}|"

    for gpu in gpus:
        name = gpu["name"] if len(gpu["name"]) <= 29 else gpu["name"][:26] + "..."
        lines.append(row(f"{gpu['index']:>4}  {name:<31}On  ", f"   {gpu['pci_bus_id']} Off", f"{'0':>21}"))
        power = f"{int(gpu['power']['idle_w'])}W / {int(gpu['power']['limit_w']):>4}W"
        mem = f"{int(gpu.get('memory_used_mib', 0))}MiB / {int(gpu['memory_total_mib']):>6}MiB"
        lines.append(row(f" N/A   {int(gpu['temperature_c']):>2}C    P0 {power:>23} ", f"{mem:>23} ",
                         "      0%      Default "))
        lines.append(row("", "", f"{'Disabled':>21} "))
        lines.append(rule)
    lines += [
        "",
        "+" + "-" * 89 + "+",
        "| Processes:" + " " * 78 + "|",
        "|  GPU   GI   CI              PID   Type   Process name                        GPU Memory |",
        "|        ID   ID                                                               Usage      |",
        "|" + "=" * 89 + "|",
        "|  No running processes found" + " " * 61 + "|",
        "+" + "-" * 89 + "+",
    ]
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


def nvidia_topo(host):
    gpus = host["gpus"]
    n = len(gpus)
    link = host.get("topology_link", "NV18")
    header = "\t\x1b[4m" + "\t".join(f"GPU{i}" for i in range(n)) + "\tCPU Affinity\tNUMA Affinity\tGPU NUMA ID\x1b[0m"
    rows = [header]
    for i in range(n):
        cells = [" X " if j == i else link for j in range(n)]
        rows.append(f"GPU{i}\t" + "\t".join(cells) + "\t0-19\t0\t\tN/A")
    rows += [
        "",
        "Legend:",
        "",
        "  X    = Self",
        "  SYS  = Connection traversing PCIe as well as the SMP interconnect between NUMA nodes (e.g., QPI/UPI)",
        "  NODE = Connection traversing PCIe as well as the interconnect between PCIe Host Bridges within a NUMA node",
        "  PHB  = Connection traversing PCIe as well as a PCIe Host Bridge (typically the CPU)",
        "  PXB  = Connection traversing multiple PCIe bridges (without traversing the PCIe Host Bridge)",
        "  PIX  = Connection traversing at most a single PCIe bridge",
        "  NV#  = Connection traversing a bonded set of # NVLinks",
    ]
    sys.stdout.write("\n".join(rows) + "\n")
    return 0


def nvidia(host, args):
    gpus = host["gpus"]
    select = gpus
    rest = []
    i = 0
    while i < len(args):
        a = args[i]
        i += 1
        if a.startswith("--id=") or a.startswith("-i=") or a in ("-i", "--id"):
            if "=" in a:
                wanted = a.split("=", 1)[1]
            elif i < len(args):
                wanted, i = args[i], i + 1
            else:
                return fail("Option -i requires an argument.", 2)
            select = []
            for w in wanted.split(","):
                found = [g for g in gpus if str(g["index"]) == w or g["uuid"] == w]
                if not found:
                    return fail(f"No devices were found matching the identifier '{w}'", 6)
                select.extend(found)
        else:
            rest.append(a)
    if not gpus and rest != ["--version"]:
        # The real tool on a host whose driver sees no GPU.
        return fail("No devices were found", 6)
    if not rest:
        return nvidia_table(host)
    if rest == ["-L"]:
        for g in select:
            sys.stdout.write(f"GPU {g['index']}: {g['name']} (UUID: {g['uuid']})\n")
        return 0
    if rest == ["--version"]:
        major_minor = ".".join(host["driver_version"].split(".")[:2])
        sys.stdout.write(
            f"NVIDIA-SMI version  : {host['driver_version']}\nNVML version        : {major_minor}\n"
            f"DRIVER version      : {host['driver_version']}\nCUDA Version        : {host['cuda_version']}\n")
        return 0
    if rest == ["topo", "-m"]:
        return nvidia_topo(host)
    if rest == ["-pm", "1"]:
        # Persistence mode: refused as an unprivileged user sees it when the
        # host description's "smi" says so.
        if host.get("smi", {}).get("persistence_refuse"):
            sys.stdout.write(f"Unable to set persistence mode for GPU {select[0]['pci_bus_id']}: Insufficient Permissions\n"
                             "Terminating early due to previous errors.\n")
            return 4
        for g in select:
            sys.stdout.write(f"Enabled persistence mode for GPU {g['pci_bus_id']}.\n")
        sys.stdout.write("All done.\n")
        return 0
    if any(a.startswith("--query-gpu=") for a in rest):
        return nvidia_query(host, rest, select)
    if any(a.startswith("--query-retired-pages=") for a in rest):
        return nvidia_retired_pages(host, rest, select)
    if any(a.startswith("--query-remapped-rows=") for a in rest):
        return nvidia_remapped_rows(host, rest, select)
    return fail(f"Invalid combination of input arguments: {' '.join(args)}\n"
                "Please run 'nvidia-smi -h' for help.")


# ---- amd-smi ----

def value_unit(value, unit):
    return {"value": value, "unit": unit}


def amd_wrapped(host):
    """amd-smi 26.x (ROCm 7) wraps `static`, `metric` and `firmware` answers in
    {"gpu_data": [...]}; earlier releases print a bare list. `list`, `version`
    and `process` are bare lists on both sides (see the notes beside the
    captures in tests/fixtures/gpu-tools)."""
    try:
        return int(str(host.get("amd_smi_version", "24")).split(".")[0]) >= 26
    except ValueError:
        return False


def amd_firmware(gpu):
    # FW_ID / FW_VERSION as in the `amd-smi firmware` capture of an MI300X.
    return {"fw_list": [{"fw_id": "CP_MEC1", "fw_version": "32959"}, {"fw_id": "RLC", "fw_version": "69"},
                        {"fw_id": "SDMA0", "fw_version": "25"}, {"fw_id": "VCN", "fw_version": "09.11.80.15"},
                        {"fw_id": "TA_RAS", "fw_version": "1B.36.02.1A"},
                        {"fw_id": "PM", "fw_version": "00.85.129.03"}]}


def amd_static(host, gpu, flags):
    limit_w = int(gpu["power"]["limit_w"])
    sections = {
        "asic": {
            "market_name": gpu.get("market_name", gpu["name"]),
            "vendor_id": "0x1002",
            "vendor_name": "Advanced Micro Devices Inc. [AMD/ATI]",
            "subvendor_id": "0x1002",
            "device_id": "0x74a1",
            "subsystem_id": "0x74a1",
            "rev_id": "0x00",
            "asic_serial": gpu["serial"],
            "oam_id": gpu["index"],
            "num_compute_units": 304,
            "target_graphics_version": "gfx942",
        },
        "bus": {
            "bdf": gpu["pci_bus_id"],
            "max_pcie_width": 16,
            "max_pcie_speed": value_unit(32, "GT/s"),
            "pcie_interface_version": "Gen 5",
            "slot_type": "OAM",
        },
        "driver": {"name": "amdgpu", "version": host.get("amdgpu_version", "6.12.12")},
        "board": {
            "model_number": "102-G30211-00",
            "product_serial": gpu["serial"],
            "fru_id": "N/A",
            "product_name": gpu.get("product_name", gpu["name"]),
            "manufacturer_name": "AMD",
        },
        "vram": {"type": "HBM", "vendor": "N/A", "size": value_unit(int(gpu["memory_total_mib"]), "MB")},
        "vbios": {"name": "AMD MI300X_HW_SRIOV_CVS_1VF", "build_date": "2024/03/14 14:51",
                  "part_number": "113-M3000100-102", "version": "022.040.003.043.000001"},
        # The LIMIT section of the `static --limit` captures (MAX_POWER, MIN_POWER, SOCKET_POWER, ...).
        "limit": {"max_power": value_unit(limit_w, "W"), "min_power": value_unit(0, "W"),
                  "socket_power": value_unit(limit_w, "W"),
                  "slowdown_edge_temperature": value_unit(100, "C"),
                  "slowdown_hotspot_temperature": value_unit(110, "C"),
                  "slowdown_vram_temperature": value_unit(100, "C"),
                  "shutdown_edge_temperature": value_unit(105, "C"),
                  "shutdown_hotspot_temperature": value_unit(115, "C"),
                  "shutdown_vram_temperature": value_unit(105, "C")},
        "ecc": {"ecc_state": "ENABLED"},
        "ecc-blocks": {"bad_page_info": []},
        "clock": {"gfx": {"clk_frequency": value_unit(gpu["clocks"]["sm_idle_mhz"], "MHz"),
                          "max_clk_freq": value_unit(gpu["clocks"]["max_sm_mhz"], "MHz")},
                  "mem": {"clk_frequency": value_unit(gpu["clocks"]["mem_mhz"], "MHz"),
                          "max_clk_freq": value_unit(gpu["clocks"]["max_mem_mhz"], "MHz")}},
        "fw": amd_firmware(gpu),
    }
    entry = {"gpu": gpu["index"]}
    # One section per flag asked for; all of them without flags.
    for key in flags or [k for k in sections if k != "fw"]:
        if key in ("fw", "ecc-blocks"):
            entry.update(sections[key])
        else:
            entry[key] = sections[key]
    return entry


def amd_metric(host, gpu, flags):
    total = int(gpu["memory_total_mib"])
    used = int(gpu.get("memory_used_mib", 0))
    sections = {
        "temperature": {"edge": value_unit(int(gpu["temperature_c"]), "C"),
                        "hotspot": value_unit(int(gpu["temperature_c"]) + 3, "C"),
                        "mem": value_unit(int(gpu["temperature_c"]) + 2, "C")},
        "mem_usage": {"total_vram": value_unit(total, "MB"), "used_vram": value_unit(used, "MB"),
                      "free_vram": value_unit(total - used, "MB")},
        "power": {"socket_power": value_unit(int(gpu["power"]["idle_w"]), "W"), "throttle_status": "UNTHROTTLED"},
        "pcie": {"width": 16, "speed": value_unit(32, "GT/s")},
        "clock": {"gfx": {"clk_frequency": value_unit(gpu["clocks"]["sm_idle_mhz"], "MHz"),
                          "max_clk_freq": value_unit(gpu["clocks"]["max_sm_mhz"], "MHz")},
                  "mem": {"clk_frequency": value_unit(gpu["clocks"]["mem_mhz"], "MHz"),
                          "max_clk_freq": value_unit(gpu["clocks"]["max_mem_mhz"], "MHz")}},
    }
    entry = {"gpu": gpu["index"]}
    for key in flags or list(sections):
        entry[key] = sections[key]
    return entry


AMD_STATIC_FLAGS = {"--asic": "asic", "--bus": "bus", "--driver": "driver", "--board": "board", "--vram": "vram",
                    "--vbios": "vbios", "--fw": "fw", "--limit": "limit", "--ecc": "ecc",
                    "--ecc-blocks": "ecc-blocks", "--clock": "clock"}
# "--mem" is argparse's abbreviation of "--mem-usage": the same single section.
AMD_METRIC_FLAGS = {"--mem": "mem_usage", "--mem-usage": "mem_usage", "--clock": "clock", "--power": "power",
                    "--temperature": "temperature", "--pcie": "pcie"}


def amd_gpu_args(host, args, flag_table):
    """(selected GPUs, section flags, json?) or an error text."""
    gpus = host["gpus"]
    select = gpus
    flags = []
    as_json = False
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("--gpu", "-g") and i + 1 < len(args):
            wanted = args[i + 1]
            if wanted == "all":
                select = gpus
            else:
                select = [g for g in gpus if str(g["index"]) == wanted]
                if not select:
                    return f"AmdSmiParameterException: Invalid gpu index: {wanted}"
            i += 2
            continue
        if a == "--json":
            as_json = True
        elif a in flag_table:
            flags.append(flag_table[a])
        else:
            return f"amd-smi: error: unrecognized arguments: {a}"
        i += 1
    return select, flags, as_json


def amd(host, args):
    smi = host.get("smi", {})
    if smi.get("needs_video_group") and os.environ.get("SIMHOST_SG_GROUP") != "video":
        sys.stdout.write("ERROR: User is missing the following required groups: video, render. "
                         "Please add user to these groups.\n")
        return 1
    noise = smi.get("noise", "")
    if noise:
        sys.stdout.write(noise.rstrip("\n") + "\n")
    if not args:
        return fail("usage: amd-smi [-h] {version,list,static,firmware,bad-pages,metric,process,...} ...")
    cmd, rest = args[0], args[1:]
    gpus = host["gpus"]
    if cmd == "version":
        tool = host.get("amd_smi_version", "24.7.1+8dc45db")
        lib = host.get("amd_smi_lib_version", "25.1.0.0")
        rocm = host["rocm_version"]
        if rest == ["--json"]:
            sys.stdout.write(json.dumps([{"tool": "AMDSMI Tool", "version": tool, "amdsmi_library_version": lib,
                                          "rocm_version": rocm}], indent=4) + "\n")
            return 0
        if not rest:
            sys.stdout.write(f"AMDSMI Tool: {tool} | AMDSMI Library version: {lib} | ROCm version: {rocm}\n")
            return 0
    if cmd == "list":
        entries = [{"gpu": g["index"], "bdf": g["pci_bus_id"], "uuid": g["uuid"], "kfd_id": 45412 + 14469 * g["index"],
                    "node_id": g["index"] + 1, "partition_id": 0} for g in gpus]
        if rest == ["--json"]:
            sys.stdout.write(json.dumps(entries, indent=4) + "\n")
            return 0
        if not rest:
            blocks = []
            for e in entries:
                blocks.append(f"GPU: {e['gpu']}\n    BDF: {e['bdf']}\n    UUID: {e['uuid']}\n    KFD_ID: {e['kfd_id']}\n"
                              f"    NODE_ID: {e['node_id']}\n    PARTITION_ID: {e['partition_id']}\n")
            sys.stdout.write("\n".join(blocks))
            return 0
    if cmd in ("static", "metric", "firmware"):
        table = {"static": AMD_STATIC_FLAGS, "metric": AMD_METRIC_FLAGS, "firmware": {}}[cmd]
        parsed = amd_gpu_args(host, rest, table)
        if isinstance(parsed, str):
            return fail(parsed)
        select, flags, as_json = parsed
        if not as_json:
            return fail("simhost: only the --json form of amd-smi " + cmd + " is simulated")
        if cmd == "firmware":
            records = [dict({"gpu": g["index"]}, **amd_firmware(g)) for g in select]
        else:
            build = amd_static if cmd == "static" else amd_metric
            records = [build(host, g, list(dict.fromkeys(flags))) for g in select]
        doc = {"gpu_data": records} if amd_wrapped(host) else records
        sys.stdout.write(json.dumps(doc, indent=4) + "\n")
        return 0
    return fail(f"amd-smi: error: unrecognized arguments: {' '.join(args)}")


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    vendor, host_path, args = argv[1], argv[2], argv[3:]
    with open(host_path) as f:
        host = json.load(f)
    host["_path"] = os.path.abspath(host_path)
    if vendor == "nvidia":
        if host["vendor"] != "nvidia":
            return fail("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. "
                        "Make sure that the latest NVIDIA driver is installed and running.", 9)
        return nvidia(host, args)
    if host["vendor"] != "amd":
        return fail("ERROR:root:AMD SMI library could not be initialized: AMDSMI_STATUS_DRIVER_NOT_LOADED", 1)
    return amd(host, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
