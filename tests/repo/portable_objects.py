#!/usr/bin/python3
"""Fails when a compiled file other than the test-support library's paths.cpp
gets the checkout's or the build folder's absolute path as a macro
(-DNAME="/abs/path..."), or when a source includes a test helper by a relative
path ("../../tests/..."). Such objects differ between checkouts, so the compiler
cache of one checkout (CI builds in another folder) never serves another.

    portable_objects.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import re
import shlex
import sys

ALLOWED = {os.path.join("tests", "support", "paths.cpp")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:\.\./)+(?:tests|fakes)/[^"]*)"', re.M)


def macro_paths(command, roots):
    """The -D macros of a compile command whose value holds one of the roots."""
    out = []
    for arg in shlex.split(command):
        if arg.startswith("-D") and "=" in arg and any(r in arg for r in roots):
            out.append(arg)
    return out


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    source, build = (os.path.realpath(p) for p in argv[1:3])
    try:
        with open(os.path.join(build, "compile_commands.json")) as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        print(f"cannot read the compile commands: {e}")
        return 1
    problems = []
    for e in entries:
        path = os.path.realpath(os.path.join(e.get("directory", ""), e["file"]))
        rel = os.path.relpath(path, source)
        command = e.get("command") or shlex.join(e.get("arguments", []))
        if rel not in ALLOWED:
            for m in macro_paths(command, (source, build)):
                problems.append(f"{rel}: compiled with {m}")
        # The repository's own sources (a batch of a batched build, generated
        # in the build folder, includes its sources by a relative path).
        if not rel.startswith("..") and os.path.commonpath([path, build]) != build:
            try:
                with open(path, errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            for inc in INCLUDE.findall(text):
                problems.append(f'{rel}: includes "{inc}" by a relative path (use agent/testing/...)')
    for p in sorted(set(problems)):
        print(p)
    if problems:
        return 1
    print(f"{len(entries)} compile commands, none with a checkout path outside tests/support/paths.cpp")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
