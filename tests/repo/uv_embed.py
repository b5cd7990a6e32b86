#!/usr/bin/env python3
"""The configure step's check of the uv the agent carries.

    uv_embed.py SOURCE_DIR STANDIN_UV

Configures SOURCE_DIR (no tests, no benchmarks) in fresh folders with
AGENT_UV_PATH and AGENT_UV_SHA256 set as an operator would, and checks that a
file whose digest differs, a missing or malformed digest and an archive without
uv are refused with a message that says why, and that uv's release archive with
its published digest is taken. The real uv cannot be downloaded here: the
archive is built from the offline stand-in, laid out as uv's release archives
for Linux are (one folder named after the target, holding uv and uvx).
"""
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_archive(path, members):
    with tarfile.open(path, "w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))


def configure(source, build, uv_path, digest):
    args = ["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DAGENT_BUILD_TESTS=OFF",
            "-DAGENT_BUILD_BENCH=OFF", f"-DAGENT_UV_PATH={uv_path}"]
    if digest is not None:
        args.append(f"-DAGENT_UV_SHA256={digest}")
    r = subprocess.run(args, capture_output=True, text=True)
    # CMake wraps its messages: compare with the white space folded.
    return r.returncode, " ".join((r.stdout + r.stderr).split())


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    source, standin = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    with open(standin, "rb") as f:
        uv_bytes = f.read()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="uv-embed-") as tmp:
        bare = os.path.join(tmp, "uv")
        shutil.copyfile(standin, bare)
        good = os.path.join(tmp, "uv-x86_64-unknown-linux-gnu.tar.gz")
        make_archive(good, {"uv-x86_64-unknown-linux-gnu/uv": uv_bytes,
                            "uv-x86_64-unknown-linux-gnu/uvx": b"#!/bin/sh\n"})
        empty = os.path.join(tmp, "other.tar.gz")
        make_archive(empty, {"other/README": b"not uv\n"})
        wrong = "0" * 64

        cases = [
            # (name, AGENT_UV_PATH, AGENT_UV_SHA256, configure succeeds, texts the output holds)
            ("a digest that differs", bare, wrong, False,
             [f"has SHA-256 {sha256(bare)}, not the expected AGENT_UV_SHA256 {wrong}", "refusing to carry it"]),
            ("an archive whose digest differs", good, sha256(bare), False,
             [f"has SHA-256 {sha256(good)}", "refusing to carry it"]),
            ("no digest", bare, None, False, ["AGENT_UV_SHA256 is empty"]),
            ("a digest that is not hex", bare, "sha256:" + sha256(bare), False,
             ["AGENT_UV_SHA256 must be a SHA-256 digest in hex (64 digits)"]),
            ("a digest one digit short", bare, sha256(bare)[:-1], False,
             ["AGENT_UV_SHA256 must be a SHA-256 digest in hex (64 digits)"]),
            ("an archive without uv", empty, sha256(empty), False, ["holds 0 files named uv, not one"]),
            ("the release archive with its digest (upper case)", good, sha256(good).upper(), True, []),
            ("the executable with its digest", bare, sha256(bare), True, []),
        ]
        for i, (name, path, digest, succeeds, texts) in enumerate(cases):
            build = os.path.join(tmp, f"build{i}")
            rc, out = configure(source, build, path, digest)
            problems = []
            if (rc == 0) != succeeds:
                problems.append(f"configure {'failed' if rc else 'succeeded'} (status {rc})")
            problems += [f"no {t!r} in the output" for t in texts if t not in out]
            if succeeds and rc == 0:
                # What the build embeds: the executable itself, and the checked digest for --version.
                info_path = os.path.join(build, "generated", "config", "version_info.cpp")
                info = open(info_path).read() if os.path.isfile(info_path) else ""
                if "true" not in info or sha256(path) not in info:
                    problems.append("version_info.cpp does not say uv is embedded with the file's digest")
                if path.endswith(".tar.gz"):
                    taken = os.path.join(build, "uv-release", "uv-x86_64-unknown-linux-gnu", "uv")
                    if not os.path.isfile(taken) or open(taken, "rb").read() != uv_bytes:
                        problems.append("the archive's uv was not taken out as it is")
            if problems:
                failures += 1
                print(f"{name}: " + "; ".join(problems))
                print("  output: " + re.sub(r".*?(CMake Error)", r"\1", out, count=1)[:800])
            else:
                print(f"{name}: {'taken' if succeeds else 'refused'} as it should")
            shutil.rmtree(build, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
