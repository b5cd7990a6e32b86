#!/usr/bin/python3
"""Builds small pure-Python wheels for offline installs in tests.

    make_wheel.py OUT_DIR NAME VERSION [MODULE_FILE=SOURCE_FILE ...]

Writes OUT_DIR/<name>-<version>-py3-none-any.whl. Each MODULE_FILE=SOURCE_FILE
pair puts the content of SOURCE_FILE into the wheel at MODULE_FILE (for example
torch/__init__.py=/tmp/torch_init.py). Without pairs the wheel holds one module
named after the package (dashes become underscores) that only sets __version__.
"""

import base64
import hashlib
import os
import sys
import zipfile


def normalize(name):
    return name.replace("-", "_").replace(".", "_")


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def build(out_dir, name, version, files):
    dist = f"{normalize(name)}-{version}"
    info = f"{dist}.dist-info"
    entries = dict(files)
    entries[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    entries[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: make_wheel\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    lines = [record_line(p, d) for p, d in entries.items()]
    lines.append(f"{info}/RECORD,,")
    entries[f"{info}/RECORD"] = ("\n".join(lines) + "\n").encode()
    path = os.path.join(out_dir, f"{dist}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for p, d in entries.items():
            z.writestr(p, d)
    return path


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    out_dir, name, version = argv[1:4]
    files = {}
    for pair in argv[4:]:
        target, sep, source = pair.partition("=")
        if not sep:
            sys.stderr.write(f"bad file pair {pair!r}: expected MODULE_FILE=SOURCE_FILE\n")
            return 2
        with open(source, "rb") as f:
            files[target] = f.read()
    if not files:
        files[f"{normalize(name)}.py"] = f"__version__ = {version!r}\n".encode()
    os.makedirs(out_dir, exist_ok=True)
    print(build(out_dir, name, version, files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
