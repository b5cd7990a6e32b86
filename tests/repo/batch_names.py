#!/usr/bin/python3
"""Fails when two sources of one batched target (AGENT_UNITY_BUILD) define the
same file-local name.

A batch compiles several .cpp files as one translation unit, so what each file
keeps to itself (names in an unnamed namespace, `static` functions and
variables, constants at namespace scope, type aliases, macros) meets the same
names of the files before it. Two definitions with the same signature fail to
compile, but two overloads of one name compile, and a call in the later file
may then quietly take the earlier file's function. So every such name must be
unique within its target, whatever its signature.

    batch_names.py SOURCE_DIR BUILD_DIR

Reads the batches CMake generated (<dir>/batches/<target>_<n>.cpp) and the
sources they include.
"""

import collections
import glob
import os
import re
import sys

BATCH = re.compile(r"^(?P<target>.+)_\d+\.cpp$")
INCLUDE = re.compile(r'^#include "([^"]+)"$', re.M)
KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "static_assert", "operator",
    "void", "int", "char", "bool", "double", "float", "long", "short", "unsigned", "signed", "auto", "const",
    "constexpr", "static", "inline", "struct", "class", "enum", "template", "typename", "namespace", "using",
    "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "INSTANTIATE_TEST_SUITE_P", "MOCK_METHOD", "extern",
}


def strip(text):
    """The code without comments, string and character literals."""
    text = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', '""', text)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*(?:.|\n)*?\*/", "", text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)
    return text


def local_names(path):
    """Names with internal linkage that a source defines at namespace scope."""
    with open(path, errors="replace") as f:
        raw = f.read()
    names = set(re.findall(r"^\s*#\s*define\s+(\w+)", raw, re.M))
    undefined = set(re.findall(r"^\s*#\s*undef\s+(\w+)", raw, re.M))
    names -= undefined
    code = strip(raw)
    stack = []  # "anon", "ns" or "block" for each open brace
    statement = ""
    for line in code.split("\n"):
        if line.lstrip().startswith("#"):
            continue
        for piece in re.split(r"([{};])", line):
            if piece == "{":
                head = statement.strip()
                at_ns = all(k != "block" for k in stack)
                if at_ns and re.fullmatch(r"(inline\s+)?namespace", head):
                    stack.append("anon")
                elif at_ns and re.fullmatch(r"(inline\s+)?namespace\s+[\w:]+", head):
                    stack.append("ns")
                else:
                    if at_ns:
                        names |= declared(head, "anon" in stack)
                    stack.append("block")
                statement = ""
            elif piece == "}":
                if stack:
                    stack.pop()
                statement = ""
            elif piece == ";":
                if all(k != "block" for k in stack):
                    names |= declared(statement.strip(), "anon" in stack)
                statement = ""
            else:
                statement += " " + piece
    return names


def declared(head, anon):
    """The name a namespace-scope statement or definition head declares, when
    it has internal linkage (or is an alias, which clashes all the same)."""
    head = re.sub(r"\s+", " ", head).strip()
    if not head or head.startswith(("using namespace", "extern ", "template <>", "friend ")):
        return set()
    m = re.match(r"(?:template ?<.*?> ?)?using (\w+) ?=", head)
    if m:
        return {m.group(1)}
    m = re.match(r"(?:template ?<.*?> ?)?(?:struct|class|union|enum(?: class)?) (\w+)", head)
    if m:
        return {m.group(1)} if anon else set()
    internal = anon or re.match(r"(?:\[\[[^\]]*\]\] ?)?static\b", head) or re.match(r"(?:constexpr|const)\b", head)
    if not internal or head.startswith("using "):
        return set()
    # A function: the name before the first parenthesis of the parameters.
    m = re.match(r"[^=(]*?\b([A-Za-z_]\w*) ?\(", head)
    if m and m.group(1) not in KEYWORDS and "=" not in head.split("(")[0]:
        return {m.group(1)}
    # A variable: the name before its initialiser or at the end.
    m = re.match(r"[^=({\[]*?\b([A-Za-z_]\w*) ?(?:=|\{|\[|\(|$)", head)
    if m and m.group(1) not in KEYWORDS:
        return {m.group(1)}
    return set()


def used_names(path):
    """Names a source brings in with using-declarations at namespace scope,
    each with what it names."""
    with open(path, errors="replace") as f:
        code = strip(f.read())
    found = re.findall(r"^\s*using\s+(?:typename\s+)?([\w:]*::(\w+))\s*;", code, re.M)
    return {name: full.lstrip(":") for full, name in found}


def project_namespaces(root):
    """Every namespace name the repository's sources declare."""
    names = set()
    for path in glob.glob(os.path.join(root, "src", "**", "*.h"), recursive=True) + glob.glob(
            os.path.join(root, "tests", "**", "*.h"), recursive=True):
        with open(path, errors="replace") as f:
            for full in re.findall(r"^\s*namespace\s+([\w:]+)\s*\{", f.read(), re.M):
                names.update(full.split("::"))
    return names


def qualifiers(path):
    """Names a source uses unqualified as a qualifier (`name::...`)."""
    with open(path, errors="replace") as f:
        code = strip(f.read())
    return set(re.findall(r"(?<![\w:])(\w+)::", code))


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    source, build = (os.path.realpath(p) for p in argv[1:3])
    targets = collections.defaultdict(list)
    for batch in sorted(glob.glob(os.path.join(build, "**", "batches", "*.cpp"), recursive=True)):
        m = BATCH.match(os.path.basename(batch))
        if not m:
            continue
        with open(batch) as f:
            for inc in INCLUDE.findall(f.read()):
                targets[m.group("target")].append(os.path.normpath(os.path.join(os.path.dirname(batch), inc)))
    if not targets:
        print(f"no batches under {build}: configure it with -DAGENT_UNITY_BUILD=ON")
        return 1
    namespaces = project_namespaces(source)
    problems = []
    for target, sources in sorted(targets.items()):
        # A batch left from an earlier configure may name a source again.
        sources = sorted(set(sources))
        seen = collections.defaultdict(list)
        for src in sources:
            for name in local_names(src):
                seen[name].append(src)
        for name, where in sorted(seen.items()):
            if len(where) > 1:
                files = ", ".join(os.path.relpath(w, build) for w in where)
                problems.append(f"{target}: `{name}` is defined by {files}")
        # A using-declaration (`using nlohmann::json;`) hides the project's
        # namespace of that name (agent::json) from the files after it:
        # `json::parse` in another file would then mean the declared one.
        using = {src: used_names(src) for src in sources}
        qualified = {src: qualifiers(src) for src in sources}
        for src in sources:
            for name, full in using[src].items():
                if name not in namespaces:
                    continue
                for other in sources:
                    if other != src and name in qualified[other] and using[other].get(name) != full:
                        problems.append(f"{target}: `using ...::{name};` in {os.path.relpath(src, build)} "
                                        f"changes what `{name}::` means in {os.path.relpath(other, build)}")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(targets)} batched targets, no file-local name defined twice in one")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
