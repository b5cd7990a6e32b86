#!/usr/bin/python3
"""Stand-ins for the programs the environment check runs: nvidia-smi, amd-smi,
rocminfo, id, sg, sudo and podman. Link this file under the tool's name into a
directory on PATH; the name picks the behaviour.

The scenario lives in the directory named by FAKE_SETUP_DIR:
  <tool>.out / <tool>.err   text printed on standard output / error
  <tool>.exit               exit status (default 0)
  <tool>@<group>.*          used instead while `sg <group>` runs the tool
A tool without any of these files fails with status 127 ("not set up"), so a
caller that runs something unexpected notices. Every call is appended to
<tool>.calls as a JSON line {"argv": [...], "stdin": "..."}.

Tool-specific rules:
  sg GROUP -c CMD   runs CMD with /bin/sh, the tools inside seeing GROUP.
  sudo -n CMD...    runs CMD (found on PATH) with the same standard input,
                    unless sudo.exit is set: then it fails like sudo does.
  podman login ...  reads the password from standard input; a match with
                    podman.password logs in (writing the --authfile), anything
                    else is refused. podman.echo makes the refusal repeat the
                    password, as a careless tool might.
"""

import base64
import json
import os
import subprocess
import sys

TOOL = os.path.basename(sys.argv[0])
DIR = os.environ.get("FAKE_SETUP_DIR", "")


def path(suffix, tool=None):
    return os.path.join(DIR, (tool or TOOL) + suffix)


def read(suffix, tool=None):
    try:
        with open(path(suffix, tool)) as f:
            return f.read()
    except OSError:
        return None


def record(stdin_text):
    with open(path(".calls"), "a") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "stdin": stdin_text}) + "\n")


def replay(tool=None):
    group = os.environ.get("FAKE_SETUP_GROUP")
    name = tool or TOOL
    if group and any(read(s, f"{name}@{group}") is not None for s in (".out", ".err", ".exit")):
        name = f"{name}@{group}"
    out, err, code = read(".out", name), read(".err", name), read(".exit", name)
    if out is None and err is None and code is None:
        sys.stderr.write(f"fake {TOOL}: not set up for {sys.argv[1:]}\n")
        return 127
    sys.stdout.write(out or "")
    sys.stderr.write(err or "")
    return int(code.strip()) if code else 0


def sg():
    record(None)
    args = sys.argv[1:]
    if len(args) != 3 or args[1] != "-c":
        sys.stderr.write("usage: sg group -c command\n")
        return 1
    env = dict(os.environ, FAKE_SETUP_GROUP=args[0])
    return subprocess.call(["/bin/sh", "-c", args[2]], env=env)


def sudo():
    stdin_text = sys.stdin.read()
    record(stdin_text)
    args = sys.argv[1:]
    if not args or args[0] != "-n":
        sys.stderr.write("fake sudo: expected -n\n")
        return 1
    code = read(".exit")
    if code is not None:
        sys.stderr.write(read(".err") or "")
        return int(code.strip())
    try:
        return subprocess.run(args[1:], input=stdin_text.encode()).returncode
    except FileNotFoundError:
        sys.stderr.write(f"sudo: {args[1]}: command not found\n")
        return 1


def podman():
    stdin_text = sys.stdin.read()
    record(stdin_text)
    args = sys.argv[1:]
    if not args or args[0] != "login":
        return replay()
    registry = args[1] if len(args) > 1 else ""
    opts = dict(zip(args[2::2], args[3::2]))
    if "--password-stdin" in args:
        opts.pop("--password-stdin", None)
    password = stdin_text.rstrip("\n")
    expected = (read(".password") or "").rstrip("\n")
    if expected and password == expected:
        auth = base64.b64encode(f"{opts.get('--username', '')}:{password}".encode()).decode()
        authfile = opts.get("--authfile")
        if authfile:
            with open(authfile, "w") as f:
                json.dump({"auths": {registry: {"auth": auth}}}, f)
        print("Login Succeeded!")
        return 0
    shown = f" (password {password})" if read(".echo") is not None else ""
    sys.stderr.write(f'Error: logging into "{registry}": invalid username/password{shown}\n')
    return 125


def main():
    if TOOL == "sg":
        return sg()
    if TOOL == "sudo":
        return sudo()
    if TOOL == "podman":
        return podman()
    record(None)
    return replay()


if __name__ == "__main__":
    sys.exit(main())
