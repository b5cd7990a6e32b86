"""The step view in a real terminal (tmux): what the screen shows while the
agent works, ctrl+c, signals, narrow windows, the hand-over to the results page,
and plain output when standard output is not a terminal."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import uuid

import pytest

DEMO = os.environ.get("UI_DEMO", "")
AGENT = os.environ.get("AGENT_EXE", "")
FIXTURES = os.environ.get("UI_FIXTURES", "")
TMUX = shutil.which("tmux")

pytestmark = pytest.mark.skipif(not (DEMO and AGENT and FIXTURES), reason="run through ctest (paths come from there)")

SPINNER = "⣾⣽⣻⢿⡿⣟⣯⣷"
HEADER = "Quellix  —  Benchmarking Agent"
SUPPORT = "Please reach out to support with the trace ID for further assistance"


class Terminal:
    """One tmux session on a private server, running one shell command."""

    def __init__(self, command, cols=100, rows=45):
        assert TMUX, "tmux is needed for these tests"
        self.socket = f"ui-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.env = dict(os.environ, TERM="xterm-256color", LANG="C.UTF-8")
        self.env.pop("TMUX", None)
        shell = f"{command}; echo EXIT=$?; sleep 600"
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows), shell)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-L", self.socket, *args], env=self.env, check=True,
                              capture_output=True, text=True, timeout=20).stdout

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", "-t", "t", *(["-e"] if escapes else []))

    def history(self):
        return self.tmux("capture-pane", "-p", "-t", "t", "-S", "-", "-E", "-")

    def var(self, name):
        return self.tmux("display-message", "-p", "-t", "t", "#{%s}" % name).strip()

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def wait(self, predicate, what, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; screen:\n{self.screen()}")

    def wait_text(self, text, limit=20.0):
        self.wait(lambda: text in self.screen(), repr(text), limit)

    def restored(self):
        return self.var("alternate_on") == "0" and self.var("cursor_flag") == "1"

    def close(self):
        subprocess.run([TMUX, "-L", self.socket, "kill-server"], env=self.env, capture_output=True)


@pytest.fixture
def term_factory():
    made = []

    def make(command, **kw):
        t = Terminal(command, **kw)
        made.append(t)
        return t

    yield make
    for t in made:
        t.close()


def demo_command(tmp_path, summary=True, extra=""):
    args = [DEMO, str(tmp_path)]
    if summary:
        args.append(os.path.join(FIXTURES, "summary_two_gpus.json"))
    return " ".join(f"'{a}'" for a in args) + extra


def demo_pid(tmp_path):
    running = tmp_path / "running"
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if running.exists() and running.read_text().strip():
            return int(running.read_text())
        time.sleep(0.05)
    raise AssertionError("the demo did not start")


def width(text):
    # Every glyph the view draws takes one column.
    return len(text)


def test_steps_spinners_logs_trace_and_support_line_then_results_page(tmp_path, term_factory):
    t = term_factory(demo_command(tmp_path))
    demo_pid(tmp_path)
    t.wait_text("trace ID: ")
    t.wait_text("Running monitoring process")
    assert t.var("alternate_on") == "1"
    assert t.var("cursor_flag") == "0"

    lines = t.screen().split("\n")
    top = lines.index(HEADER)
    assert lines[top + 1] == "─" * 30
    assert "  Running system inventory ✔ Done" in lines
    assert "  Checking your environment ✘ Failed" in lines
    kestrun = [l for l in lines if l.startswith("  Running Kestrun benchmark ")]
    assert len(kestrun) == 1 and re.fullmatch(rf"  Running Kestrun benchmark [{SPINNER}]  Running\.\.\.", kestrun[0])

    # The 100-odd column log line wraps inside the 75-column block, indented by 3.
    first = next(i for i, l in enumerate(lines) if l.startswith("   → GPU 0: NVIDIA H100"))
    cont = lines[first + 1]
    assert cont.startswith("   ") and cont[3] != " ", cont
    assert width(lines[first]) <= 75 and width(cont) <= 75
    assert (lines[first][5:].strip() + " " + cont.strip()).startswith("GPU 0: NVIDIA H100 80GB HBM3, driver")
    assert cont.strip().endswith("memory 81559 MiB")

    # Hostile step text shows as replacement characters and changes nothing else.
    err = next(l for l in lines if l.startswith("   ✕ nvidia-smi reported"))
    assert "\ufffd]2;pwned\ufffd an error \ufffd\ufffd (exit status 9)" in err
    assert t.var("pane_title") != "pwned"

    trace = next(i for i, l in enumerate(lines) if l.startswith("trace ID: "))
    assert re.fullmatch(r"trace ID: [0-9a-f]{32}", lines[trace])
    assert lines[trace - 1] == ""
    assert lines[trace + 1] == SUPPORT

    # Colours are 24-bit.
    coloured = t.screen(escapes=True)
    assert "38;2;103;222;249" in coloured  # header and spinner
    assert "38;2;0;255;136" in coloured  # done

    # The spinner turns.
    frames = set()
    deadline = time.monotonic() + 3
    while len(frames) < 3 and time.monotonic() < deadline:
        for l in t.screen().split("\n"):
            if l.startswith("  Running Kestrun benchmark "):
                frames.add(l[len("  Running Kestrun benchmark ")])
        time.sleep(0.07)
    assert len(frames) >= 3, frames

    (tmp_path / "go").touch()
    t.wait_text("EXIT=0")
    assert t.restored()
    history = t.history()
    assert HEADER not in history, "the step view stayed on the alternate screen"
    page = history.split("\n")
    assert "Benchmark results" in page
    assert "Performance Results" in page
    assert any(l.startswith("GPU-4b1c3…") for l in page)
    assert any(l.startswith("For more detailed results and more benchmarks, please go to: ") for l in page)


def test_ctrl_c_ends_the_view_while_the_command_runs_on(tmp_path, term_factory):
    t = term_factory(demo_command(tmp_path))
    demo_pid(tmp_path)
    t.wait_text("trace ID: ")
    t.keys("C-c")
    t.wait(t.restored, "the terminal to be restored")
    assert "EXIT=" not in t.screen(), "ctrl+c ends the view, not the command"
    assert not (tmp_path / "after").exists()
    (tmp_path / "go").touch()
    t.wait_text("EXIT=0")
    assert (tmp_path / "after").exists()
    # The results arrived after the view had ended: no page.
    assert "Benchmark results" not in t.history()


def test_a_terminating_signal_restores_the_terminal(tmp_path, term_factory):
    t = term_factory(demo_command(tmp_path))
    pid = demo_pid(tmp_path)
    t.wait_text("trace ID: ")
    os.kill(pid, signal.SIGTERM)
    t.wait_text(f"EXIT={128 + signal.SIGTERM}")
    assert t.restored()


def test_a_narrow_terminal_still_draws(tmp_path, term_factory):
    t = term_factory(demo_command(tmp_path, summary=False), cols=50, rows=30)
    demo_pid(tmp_path)
    t.wait_text("trace ID: ")
    lines = t.screen().split("\n")
    assert HEADER in lines
    assert "  Running system inventory ✔ Done" in lines
    assert all(width(l) <= 50 for l in lines)
    assert any(l.startswith("   → GPU 0: NVIDIA") for l in lines)
    (tmp_path / "go").touch()
    t.wait_text("EXIT=0")
    assert t.restored()


def check_plain(path):
    data = path.read_bytes()
    assert b"\x1b" not in data, "no escape sequence when standard output is a file"
    lines = [l for l in data.decode().split("\n") if l]
    for l in lines:
        obj = json.loads(l)
        assert list(obj) == ["time", "level", "msg"], l
    return [json.loads(l) for l in lines]


def test_redirected_output_is_json_lines_without_escapes(tmp_path, term_factory):
    out = tmp_path / "demo.out"
    (tmp_path / "go").touch()
    t = term_factory(demo_command(tmp_path) + f" > '{out}'")
    t.wait_text("EXIT=0")
    assert t.restored()
    msgs = [o["msg"] for o in check_plain(out)]
    assert "CPU: AMD EPYC 9454 48-Core Processor (96 threads)" in msgs
    assert not any("Benchmark results" in m for m in msgs)


def test_the_agent_restores_the_terminal_and_prints_plain_when_redirected(tmp_path, term_factory):
    t = term_factory(f"'{AGENT}' fingerprint")
    t.wait_text("EXIT=0")
    assert t.restored()
    screen = t.screen()
    assert "ui error" not in screen
    assert '"msg"' not in screen, "with the view up, step lines do not reach the console"

    out = tmp_path / "agent.out"
    t2 = term_factory(f"'{AGENT}' fingerprint > '{out}'")
    t2.wait_text("EXIT=0")
    msgs = [o["msg"] for o in check_plain(out)]
    assert any(m.startswith("Generated Machine ID: ") for m in msgs)
