#!/usr/bin/python3
"""UI cost while a long action runs: CPU time per minute of a process with the
step view up and four steps spinning (in a tmux terminal), beside the same run
with standard output redirected to a file (no view).

  bench_ui.py UI_DEMO [SECONDS]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def measure(demo, seconds, redirect):
    tmux = shutil.which("tmux")
    sock = f"ui-bench-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    env = dict(os.environ, TERM="xterm-256color", LANG="C.UTF-8")
    with tempfile.TemporaryDirectory() as d:
        cmd = f"'{demo}' '{d}' --steps 4" + (f" > '{d}/out'" if redirect else "")
        subprocess.run([tmux, "-L", sock, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40",
                        cmd + "; sleep 60"], env=env, check=True)
        try:
            running = os.path.join(d, "running")
            deadline = time.monotonic() + 20
            while not (os.path.exists(running) and open(running).read().strip()):
                if time.monotonic() > deadline:
                    raise SystemExit("demo did not start")
                time.sleep(0.05)
            pid = int(open(running).read())
            time.sleep(1.0)  # past start-up
            start_cpu, start = cpu_seconds(pid), time.monotonic()
            time.sleep(seconds)
            used, elapsed = cpu_seconds(pid) - start_cpu, time.monotonic() - start
            open(os.path.join(d, "go"), "w").close()
        finally:
            subprocess.run([tmux, "-L", sock, "kill-server"], env=env, capture_output=True)
    return used / elapsed * 60.0


def main():
    demo = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    ui = measure(demo, seconds, redirect=False)
    plain = measure(demo, seconds, redirect=True)
    print(f"ui_cpu_seconds_per_minute      {ui:8.3f}   ({ui / 60 * 100:.3f} % of one core; goal < 1 %)")
    print(f"plain_cpu_seconds_per_minute   {plain:8.3f}   ({plain / 60 * 100:.3f} % of one core)")
    print(f"extra_for_the_view             {ui - plain:8.3f}   cpu s per minute")


if __name__ == "__main__":
    main()
