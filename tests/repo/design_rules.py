#!/usr/bin/python3
"""Fails when the sources below src/ break a rule that docs/DESIGN.md states.

    design_rules.py check SOURCE_DIR    the tree's own sources
    design_rules.py planted             each rule against a planted breach

Three rules, on the modules' own sources (their tests/ folders are left out:
tests wire and fake what they like):
- includes: a module includes its own headers, the generated embedded/ ones,
  and those of the modules its row of DESIGN.md's layer table names (read from
  the table itself, so the document stays the one statement of it);
- tool runs: a vendor tool's or the container engine's program name stands in
  an argument list (the first member of a braced list, after "sudo" and its
  flags too, or an argument of push_back/insert) only inside the module that
  runs that tool;
- programs: no C++ raw string holds a program of several lines (a shebang, or
  lines of Python or shell); such programs are files embedded with agent_embed.

A place that breaks a rule for a reason recorded below is listed in
EXCEPTIONS; an exception that no longer matches anything is named in the
output, so the list shrinks as the code is mended.
"""

import os
import re
import sys

# Program names and the one module allowed to run each.
TOOLS = {
    "nvidia-smi": "vendortools",
    "amd-smi": "vendortools",
    "rocm-smi": "vendortools",
    "nvcc": "vendortools",
    "podman": "containers",
    "docker": "containers",
}

# (rule, file below src/, module included / program name / raw-string
# delimiter) -> why it stands for now.
EXCEPTIONS = {}

RAW = re.compile(r'R"([^()\\\s]{0,16})\((.*?)\)\1"', re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PROGRAM_LINE = re.compile(
    r"^\s*(?:import \w|from [\w.]+ import |def \w+\(|class \w+[:(]|for \w+ in .*:$|while .*:$|if .*:$|try:$"
    r"|set -[euxo]|if \[|then$|fi$|done$|esac$|do$|exec |trap |function \w+|\w+\(\) *\{|local \w)")


def strip(text):
    """The code with comments and raw strings blanked out, line numbers kept;
    ordinary string literals stay as they are."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = RAW.match(text, i)
            if not m:
                out.append(c)
                i += 1
                continue
            out.append(re.sub(r"[^\n]", " ", m.group(0)))
            i = m.end()
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_table(design):
    """(rows, allowed): each module's row in the picture, and what each may
    include as DESIGN.md's table states it (a set of modules, or None for
    everything)."""
    table, parts, own_rule = {}, {}, set()
    for line in design.splitlines():
        m = re.match(r"^\|\s*(`[^|]*)\|\s*([^|]*)\|\s*$", line)
        if not m:
            continue
        head, body = m.group(1), m.group(2)
        named = re.findall(r"`([^`]+)`", head)
        parent = named[0]
        modules = []
        for name in named:
            # "`setup` (with `validations`, `lanes`)" names setup's parts.
            if name != parent and "(with" in head and "/" not in name:
                name = parent + "/" + name
            modules.append(name)
        if "(with" in head:
            parts[parent] = set(modules[1:])
        clauses = [c.strip() for c in body.split(";")]
        first = clauses[0]
        if first.startswith("everything"):
            rule = None
        elif first.startswith("nothing"):
            rule = set()
        else:
            rule = set()
            for name, subs in re.findall(r"`([^`]+)`( and its sub-modules)?", first):
                rule.add(name + ("/*" if subs else ""))
        for name in modules:
            table[name] = rule
        for clause in clauses[1:]:
            cm = re.match(r"`([^`]+)` only (.*)$", clause)
            if cm:
                table[cm.group(1)] = set(re.findall(r"`([^`]+)`", cm.group(2)))
                own_rule.add(cm.group(1))
    rows = {}
    picture = re.search(r"```\n(.*?)```", design, re.S)
    if picture:
        for line in picture.group(1).splitlines():
            m = re.match(r"^\s*(\d+)\s+(.*)$", line)
            if not m:
                continue
            for token in re.split(r"[\s,()]+", m.group(2)):
                if token in table and token not in rows:
                    rows[token] = int(m.group(1))
    for name in table:
        if name not in rows:
            parent = name.split("/")[0]
            if parent in rows:
                rows[name] = rows[parent]
    allowed = {}
    for name, rule in table.items():
        if rule is None:
            allowed[name] = None
            continue
        out = set()
        for entry in rule:
            if entry.endswith("/*"):
                base = entry[:-2]
                out.add(base)
                # Sub-modules of lower rows only: never one's own row or above.
                out |= {m for m in table if m.startswith(base + "/") and rows.get(m, 99) < rows.get(name, 0)}
            else:
                out.add(entry)
        allowed[name] = out
    # A module and the parts its row names ("with ...") are one: each may use
    # the others' headers, unless the part has a rule of its own.
    for parent, names in parts.items():
        for name in names:
            if allowed.get(name) is not None and name not in own_rule:
                allowed[name] |= {parent} | names
        if allowed.get(parent) is not None:
            allowed[parent] |= names
    return rows, allowed


def module_of(rel, modules):
    """The module a path below src/ belongs to (the longest module prefix)."""
    parts = rel.split("/")
    for k in range(len(parts) - 1, 0, -1):
        cand = "/".join(parts[:k])
        if cand in modules:
            return cand
    return None


def check_includes(rel, text, modules, allowed):
    own = module_of(rel, modules)
    if own is None:
        return []
    ok = allowed[own]
    found = []
    for m in INCLUDE.finditer(text):
        target = m.group(1)
        if target.startswith("embedded/") or "/" not in target:
            continue
        mod = module_of(target, modules)
        if mod is None or mod == own or ok is None or mod in ok:
            continue
        line = text.count("\n", 0, m.start()) + 1
        found.append(("include", line, mod, f"{own} may not include {mod} ({target})"))
    return found


def tool_name(literal):
    base = literal.rsplit("/", 1)[-1]
    return base if base in TOOLS else None


def check_tools(rel, text, modules):
    own = module_of(rel, modules)
    code = strip(text)
    found = []

    def flag(pos, name, how):
        if TOOLS[name] == own:
            return
        line = code.count("\n", 0, pos) + 1
        found.append(("tool", line, name, f'"{name}" run {how} outside {TOOLS[name]}'))

    # The first members of a braced list of arguments.
    for m in re.finditer(r"(:\s*)?\{\s*((?:\"[^\"\n]*\"\s*,\s*)*\"[^\"\n]*\")\s*[,}]", code):
        if m.group(1) and re.search(r"\bfor\s*\([^;{}]*$", code[max(0, m.start() - 200):m.start()]):
            continue  # a range-for over names, not a command
        literals = re.findall(r'"([^"\n]*)"', m.group(2))
        k = 0
        if literals and literals[0] == "sudo":
            k = 1
            while k < len(literals) and literals[k].startswith("-"):
                k += 1
        if k < len(literals):
            name = tool_name(literals[k])
            if name:
                flag(m.start(2), name, "in an argument list")
    for m in re.finditer(r"\b(?:push_back|emplace_back|insert|emplace)\s*\(((?:[^()]|\([^()]*\))*)\)", code):
        for lit in re.finditer(r'"([^"\n]*)"', m.group(1)):
            name = tool_name(lit.group(1))
            if name:
                flag(m.start(1) + lit.start(), name, "as an added argument")
    return found


def check_programs(rel, text):
    found = []
    for m in RAW.finditer(text):
        start = m.start()
        if start > 0 and (text[start - 1].isalnum() or text[start - 1] == "_"):
            continue
        body = m.group(2)
        lines = [ln for ln in body.splitlines() if ln.strip()]
        if len(lines) < 2:
            continue
        if lines[0].startswith("#!") or sum(1 for ln in lines if PROGRAM_LINE.match(ln)) >= 2:
            line = text.count("\n", 0, start) + 1
            found.append(("program", line, m.group(1) or "raw", f"a program of {len(lines)} lines in a raw string"))
    return found


def check_file(rel, text, modules, allowed):
    return (check_includes(rel, text, modules, allowed) + check_tools(rel, text, modules)
            + check_programs(rel, text))


def sources(src):
    for root, dirs, files in os.walk(src):
        dirs[:] = sorted(d for d in dirs if d != "tests")
        for f in sorted(files):
            if f.endswith((".cpp", ".h")):
                path = os.path.join(root, f)
                yield os.path.relpath(path, src).replace(os.sep, "/"), path


def check(source_dir):
    with open(os.path.join(source_dir, "docs", "DESIGN.md")) as f:
        rows, allowed = parse_table(f.read())
    if len(allowed) < 10 or "util" not in allowed:
        print("design_rules: could not read the layer table of docs/DESIGN.md")
        return 1
    src = os.path.join(source_dir, "src")
    modules = set(allowed)
    missing = sorted(
        os.path.relpath(os.path.dirname(p), src) for p in
        (os.path.join(r, f) for r, d, fs in os.walk(src) for f in fs if f == "CMakeLists.txt")
        if "tests" not in os.path.relpath(p, src).split(os.sep)
        and os.path.relpath(os.path.dirname(p), src) not in modules and os.path.dirname(p) != src)
    failures, used = [], set()
    for name in missing:
        failures.append(f"src/{name}: a module that DESIGN.md's layer table does not list")
    for rel, path in sources(src):
        with open(path, errors="replace") as f:
            text = f.read()
        for rule, line, detail, what in check_file(rel, text, modules, allowed):
            key = (rule, rel, detail)
            if key in EXCEPTIONS:
                used.add(key)
                continue
            failures.append(f"src/{rel}:{line}: {what}")
    for line in failures:
        print(line)
    # Said, not failed: a mend landing elsewhere must not break this check.
    for key in sorted(set(EXCEPTIONS) - used):
        print(f"note: exception {key} matches nothing any more: take it out of the list")
    print(f"design_rules: {len(failures)} breaches, {len(used)} known exceptions")
    return 1 if failures else 0


# What the layer table of DESIGN.md looks like, cut down: the planted cases
# below are read against it.
PLANTED_DESIGN = """
```
 5  app
 4  benchmark/dgx
 3  benchmark/inference   benchmark/kestrun
 2  vendortools   containers   benchmark
 1  util
```
| module | may include |
|---|---|
| `util` | nothing of ours |
| `vendortools` | `util` |
| `containers` | `util` |
| `benchmark` | `util` |
| `benchmark/kestrun` | `benchmark` and its sub-modules, `util` |
| `benchmark/inference` | `benchmark` and its sub-modules, `containers`, `util` |
| `benchmark/dgx` | `benchmark/inference`, `util` |
| `app` | everything |
"""

# (file below src/, text, the rules it must break: empty for a clean file)
PLANTED = [
    ("benchmark/dgx/a.cpp", '#include "containers/containers.h"\n', {"include"}),
    ("benchmark/dgx/a.cpp", '#include "benchmark/inference/runner.h"\n#include "util/fs.h"\n'
                            '#include "embedded/x.h"\n#include "benchmark/dgx/b.h"\n', set()),
    ("benchmark/kestrun/a.cpp", '#include "benchmark/inference/runner.h"\n', {"include"}),  # same row
    ("benchmark/kestrun/a.cpp", '#include "benchmark/benchmark.h"\n', set()),
    ("benchmark/inference/a.cpp", '#include "benchmark/dgx/x.h"\n', {"include"}),  # a row above
    ("util/a.cpp", '#include "vendortools/vendortools.h"\n', {"include"}),
    ("app/a.cpp", '#include "benchmark/dgx/x.h"\n#include "vendortools/v.h"\n', set()),
    ("benchmark/a.cpp", 'auto r = proc::output({"nvidia-smi", "--query-gpu=name"});\n', {"tool"}),
    ("benchmark/a.cpp", 'auto r = proc::output({ "/usr/bin/nvidia-smi" });\n', {"tool"}),
    ("benchmark/dgx/a.cpp", 'proc::Options::tool({"sudo", "-n", "docker", "run", image}, kLimit);\n', {"tool"}),
    ("benchmark/inference/a.cpp", 'argv.push_back("podman");\n', {"tool"}),
    ("benchmark/a.cpp", 'args.insert(args.begin(), "nvidia-smi");\n', {"tool"}),
    ("benchmark/inference/a.cpp", 'std::vector<std::string> argv{"podman", "run", "--rm"};\n', {"tool"}),
    ("vendortools/a.cpp", 'std::vector<std::string> argv{"nvidia-smi"};\n', set()),
    ("containers/a.cpp", 'po.argv = {"podman", "version"};\n', set()),
    ("benchmark/a.cpp", 'Warn("nvidia-smi failed: {}", e);\nif (kind == "podman") return;\n'
                        '// {"nvidia-smi", "-L"}\nfor (const char* m : {"docker", "lxc"}) use(m);\n', set()),
    ("benchmark/a.cpp", 'auto s = "{\\"nvidia-smi\\", x}";\n', set()),
    ("benchmark/dgx/a.cpp", 'constexpr auto k = R"SH(#!/usr/bin/env bash\necho hi\n)SH";\n', {"program"}),
    ("benchmark/dgx/a.cpp", 'constexpr auto k = R"PY(\nimport os\nfor p in os.listdir("."):\n    print(p)\n)PY";\n',
     {"program"}),
    ("benchmark/dgx/a.cpp", 'static const RE2 re(R"(release\\s+([\\d.]+))");\n'
                            'auto j = R"({\n  "a": 1,\n  "b": [2]\n})";\n', set()),
]


def planted():
    rows, allowed = parse_table(PLANTED_DESIGN)
    modules = set(allowed)
    bad = 0
    if allowed.get("benchmark/kestrun") != {"benchmark", "util"}:
        print(f"planted: the table reads benchmark/kestrun as {allowed.get('benchmark/kestrun')}")
        bad += 1
    for rel, text, want in PLANTED:
        got = {f[0] for f in check_file(rel, text, modules, allowed)}
        if got != want:
            print(f"planted: {rel} {text!r}: found {sorted(got)}, want {sorted(want)}")
            bad += 1
    # The document itself must read as a table of every module.
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "docs", "DESIGN.md")) as f:
        rows, allowed = parse_table(f.read())
    dgx = allowed.get("benchmark/dgx") or set()
    if not ({"benchmark", "benchmark/inference", "gpu", "containers", "ui", "log", "config", "util"} <= dgx
            and not dgx & {"systeminfo", "vendortools", "setup", "controller", "app"}):
        print(f"planted: DESIGN.md's table reads benchmark/dgx as {dgx}")
        bad += 1
    for name, want in [("util", set()), ("app", None),
                       ("ui/term", {"util"}),
                       ("ui", {"ui/term", "log", "config", "util"})]:
        if allowed.get(name, "missing") != want:
            print(f"planted: DESIGN.md's table reads {name} as {allowed.get(name, 'missing')}, want {want}")
            bad += 1
    modules = set(allowed)
    for rel, text, want in [("ui/term/a.cpp", '#include "ui/steps.h"\n', {"include"}),
                            ("ui/a.cpp", '#include "ui/term/screen.h"\n', set()),
                            ("setup/validations/a.cpp", '#include "setup/paths.h"\n', set()),
                            ("benchmark/kestrun/a.cpp", '#include "gpu/monitoring.h"\n', set()),
                            ("benchmark/kestrun/a.cpp", '#include "benchmark/vettrix/vettrix.h"\n', {"include"}),
                            ("benchmark/dgx/a.cpp", '#include "ui/steps.h"\n', set()),
                            ("benchmark/dgx/a.cpp", '#include "systeminfo/systeminfo.h"\n', {"include"}),
                            ("benchmark/dgx/a.cpp", '#include "vendortools/vendortools.h"\n', {"include"})]:
        got = {f[0] for f in check_file(rel, text, modules, allowed)}
        if got != want:
            print(f"planted (DESIGN.md's table): {rel} {text!r}: found {sorted(got)}, want {sorted(want)}")
            bad += 1
    if not {"setup", "setup/lanes"} <= (allowed.get("setup/validations") or set()):
        print(f"planted: DESIGN.md's table reads setup/validations as {allowed.get('setup/validations')}")
        bad += 1
    print(f"design_rules planted: {len(PLANTED)} cases, {bad} wrong")
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2]))
    if len(sys.argv) == 2 and sys.argv[1] == "planted":
        sys.exit(planted())
    print(__doc__)
    sys.exit(2)
