#!/usr/bin/python3
"""Fake GPU vendor tools (nvidia-smi, amd-smi, sg, hipcc, nvcc) for tests.

One program, called through symbolic links named after the tools. What it
answers comes from a scenario directory named by FAKE_GPU_SCENARIO; anything
the scenario does not set up fails loudly. See README.md beside this file.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
# The repository's own copies of the real captures (tests/fixtures/gpu-tools).
DEFAULT_FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "fixtures", "gpu-tools"))

# nvidia-smi accepts short aliases for some query fields; the captured CSV
# headers carry the long names.
NVSMI_ALIASES = {
    "retired_pages.sbe": "retired_pages.single_bit_ecc.count",
    "retired_pages.dbe": "retired_pages.double_bit.count",
    "clocks.default_applications.gr": "clocks.default_applications.graphics",
    "clocks.applications.gr": "clocks.applications.graphics",
    "clocks.gr": "clocks.current.graphics",
    "clocks.sm": "clocks.current.sm",
    "clocks.mem": "clocks.current.memory",
    "clocks.max.gr": "clocks.max.graphics",
    "clocks.max.mem": "clocks.max.memory",
    "gpu_uuid": "uuid",
    "gpu_name": "name",
    "gpu_serial": "serial",
    "gpu_bus_id": "pci.bus_id",
}


def die(tool, message, code=2):
    sys.stderr.write("fake %s: %s\n" % (tool, message))
    sys.exit(code)


def load_scenario(tool):
    directory = os.environ.get("FAKE_GPU_SCENARIO", "")
    if not directory:
        die(tool, "FAKE_GPU_SCENARIO is not set")
    path = os.path.join(directory, "scenario.json")
    try:
        with open(path, encoding="utf-8") as f:
            return directory, json.load(f)
    except (OSError, ValueError) as e:
        die(tool, "cannot read %s: %s" % (path, e))


def resolve(scenario_dir, scenario, ref):
    """'fixture:<path>' is below the shared fixtures, anything else below the scenario."""
    if ref.startswith("fixture:"):
        base = os.environ.get("FAKE_GPU_FIXTURES") or scenario.get("fixtures") or DEFAULT_FIXTURES
        return os.path.join(base, ref[len("fixture:"):])
    return os.path.join(scenario_dir, ref)


def read(scenario_dir, scenario, ref, tool):
    path = resolve(scenario_dir, scenario, ref)
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        die(tool, "scenario file missing: %s" % e)


def record_call(tool, args):
    log = os.environ.get("FAKE_GPU_LOG")
    if not log:
        return
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps({"tool": tool, "args": args, "group": os.environ.get("FAKE_GPU_GROUP", "")}) + "\n")


def reply(scenario_dir, scenario, tool, response):
    out = response.get("stdout", "").encode()
    if "stdout_file" in response:
        out = read(scenario_dir, scenario, response["stdout_file"], tool)
    err = response.get("stderr", "").encode()
    if "stderr_file" in response:
        err = read(scenario_dir, scenario, response["stderr_file"], tool)
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.flush()
    sys.stderr.buffer.write(err)
    sys.stderr.buffer.flush()
    sys.exit(int(response.get("exit", 0)))


def matching_response(config, args):
    group = os.environ.get("FAKE_GPU_GROUP", "")
    for response in config.get("responses", []):
        wanted_args = response.get("args")
        if wanted_args != "*" and wanted_args != args:
            continue
        wanted = response.get("group")
        if wanted is not None and wanted != group:
            continue
        return response
    return None


# ---------------------------------------------------------------------------
# nvidia-smi --query-gpu from captured CSV files (header with units, one row per GPU).

def split_csv_line(line):
    return [f.strip() for f in line.split(", ")]


def load_rows(scenario_dir, scenario, config, tool):
    rows = []
    for ref in config.get("query_gpu", []):
        text = read(scenario_dir, scenario, ref, tool).decode("utf-8", "replace")
        lines = [l for l in text.splitlines() if l.strip()]
        if not lines:
            die(tool, "empty query capture %s" % ref)
        header = split_csv_line(lines[0])
        names = []
        units = []
        for h in header:
            if h.endswith("]") and " [" in h:
                name, unit = h[:-1].split(" [", 1)
            else:
                name, unit = h, ""
            names.append(name)
            units.append(unit)
        for line in lines[1:]:
            values = split_csv_line(line)
            if len(values) != len(names):
                die(tool, "capture %s has a row with %d fields for %d names" % (ref, len(values), len(names)))
            rows.append({n: (v, u) for n, v, u in zip(names, values, units)})
    for o in config.get("overrides", []):
        row = o.get("row", 0)
        if row >= len(rows):
            die(tool, "override for row %d but only %d rows" % (row, len(rows)))
        field = NVSMI_ALIASES.get(o["field"], o["field"])
        if field not in rows[row]:
            die(tool, "override for unknown field %s" % o["field"])
        rows[row][field] = (o["value"], rows[row][field][1])
    return rows


def nvidia_query(scenario_dir, scenario, config, args, tool):
    query = None
    fmt = None
    for a in args:
        if a.startswith("--query-gpu="):
            query = a[len("--query-gpu="):]
        elif a.startswith("--format="):
            fmt = a[len("--format="):]
        else:
            return False
    if query is None or fmt is None or not config.get("query_gpu"):
        return False
    options = fmt.split(",")
    if "csv" not in options or any(o not in ("csv", "noheader", "nounits") for o in options):
        die(tool, "unsupported format %s" % fmt)
    rows = load_rows(scenario_dir, scenario, config, tool)
    fields = query.split(",")
    for f in fields:
        name = NVSMI_ALIASES.get(f, f)
        if rows and name not in rows[0]:
            # As the real tool: an unknown field fails the whole query.
            sys.stdout.write('Field "%s" is not a valid field to query.\n\n' % f)
            sys.exit(2)
    out = []
    if "noheader" not in options:
        head = []
        for f in fields:
            unit = rows[0][NVSMI_ALIASES.get(f, f)][1] if rows else ""
            head.append(f if (not unit or "nounits" in options) else "%s [%s]" % (f, unit))
        out.append(", ".join(head))
    for row in rows:
        values = []
        for f in fields:
            value, unit = row[NVSMI_ALIASES.get(f, f)]
            if "nounits" in options and unit and value.endswith(" " + unit):
                value = value[: -len(unit) - 1]
            values.append(value)
        out.append(", ".join(values))
    sys.stdout.write("\n".join(out) + "\n")
    sys.exit(0)


# ---------------------------------------------------------------------------
# sg: runs the command as a member of an allowed group.

def fake_sg(scenario_dir, scenario, config, args, tool):
    if len(args) != 3 or args[1] != "-c":
        die(tool, "expected: sg <group> -c <command>, got %r" % (args,))
    group, command = args[0], args[2]
    if group not in config.get("groups", []):
        die(tool, "group %r is not permitted in this scenario" % group, 1)
    env = dict(os.environ)
    env["FAKE_GPU_GROUP"] = group
    result = subprocess.run(["/bin/sh", "-c", command], env=env)
    sys.exit(result.returncode)


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    scenario_dir, scenario = load_scenario(tool)
    record_call(tool, args)
    config = scenario.get("tools", {}).get(tool)
    if config is None:
        sys.stderr.write("%s: command not found (not set up in scenario %s)\n" % (tool, scenario_dir))
        sys.exit(127)
    if tool == "sg":
        fake_sg(scenario_dir, scenario, config, args, tool)
    response = matching_response(config, args)
    if response is not None:
        reply(scenario_dir, scenario, tool, response)
    if tool == "nvidia-smi":
        nvidia_query(scenario_dir, scenario, config, args, tool)
    die(tool, "not set up for arguments %r (scenario %s)" % (args, scenario_dir))


if __name__ == "__main__":
    main()
