"""The step view in a real terminal (tmux): what the screen shows while the
agent works, what stays on the screen when it has ended (the view is drawn
inline, so it stays in the scroll-back with the results page below it),
ctrl+c, signals, narrow windows, and plain output when standard output is not
a terminal."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import uuid

import jsonschema
import pytest

DEMO = os.environ.get("UI_DEMO", "")
AGENT = os.environ.get("AGENT_EXE", "")
KESTRUN = os.environ.get("AGENT_KESTRUN_EXE", "")
KESTRUN_SHORT = os.environ.get("AGENT_KESTRUN_SHORT_LIMIT_EXE", "")
SIMHOST = os.environ.get("SIMHOST_DIR", "")
FIXTURES = os.environ.get("UI_FIXTURES", "")
RESULTS_SCHEMA = os.environ.get("RESULTS_SCHEMA", "")
TMUX = shutil.which("tmux")

pytestmark = pytest.mark.skipif(not (DEMO and AGENT and FIXTURES), reason="run through ctest (paths come from there)")

SPINNER = "⣾⣽⣻⢿⡿⣟⣯⣷"
# A select graphic rendition that sets a colour (resets to the default, 39 and 49, do not).
COLOUR = re.compile(r"\x1b\[(?:[0-9;]*;)?(?:3[0-7]|4[0-7]|9[0-7]|10[0-7]|[34]8;[25];)[0-9;]*m")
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


def wait_steps_drawn(t):
    # The view draws on its own clock: its first frames, the trace ID's
    # included, may come before the steps the demo has added. The demo adds
    # the monitoring step last.
    t.wait_text("trace ID: ")
    t.wait_text("Running monitoring process")


def width(text):
    # Every glyph the view draws takes one column.
    return len(text)


def test_steps_spinners_logs_trace_and_support_line_then_results_page(tmp_path, term_factory):
    t = term_factory(demo_command(tmp_path))
    demo_pid(tmp_path)
    wait_steps_drawn(t)
    assert t.var("alternate_on") == "0", "drawn inline"
    assert t.var("cursor_flag") == "0"

    lines = t.screen().split("\n")
    top = lines.index(HEADER)
    assert lines[top + 1] == "─" * 30
    assert "  Running system inventory ✔ Done" in lines
    assert "  Checking your environment ✘ Failed" in lines
    kestrun = [l for l in lines if l.startswith("  Running Kestrun benchmark ")]
    # (After a second the step says how long it has run.)
    assert len(kestrun) == 1 and re.fullmatch(rf"  Running Kestrun benchmark [{SPINNER}]  Running\.\.\.( \d+s)?",
                                              kestrun[0]), kestrun
    # A step under a time limit counts it down.
    finetune = [l for l in lines if l.startswith("  Running DGX Llama 3 Fine-Tuning benchmark ")]
    assert len(finetune) == 1 and re.fullmatch(
        rf"  Running DGX Llama 3 Fine-Tuning benchmark [{SPINNER}]  Running\.\.\.( \d+s,)? at most (2h00m|1h59m) left",
        finetune[0]), finetune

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
    t.wait(lambda: re.search(rf"  Running Kestrun benchmark [{SPINNER}]  Running\.\.\. [2-9]s", t.screen()),
           "the elapsed time")

    (tmp_path / "go").touch()
    t.wait_text("EXIT=0")
    assert t.restored()
    # The last view stays, once, complete, and the results page follows it.
    page = t.history().split("\n")
    assert page.count(HEADER) == 1
    view = page.index(HEADER)
    assert "  Running Kestrun benchmark ✔ Done" in page
    assert "  Checking your environment ✘ Failed" in page
    trace = next(i for i, l in enumerate(page) if l.startswith("trace ID: "))
    assert page[trace + 1] == SUPPORT
    results = page.index("Benchmark results")
    assert view < trace < results
    assert "Performance Results" in page[results:]
    assert any(l.startswith("0 GPU-4b1c3…") for l in page[results:])
    assert any(l.startswith("For more detailed results and more benchmarks, please go to: ") for l in page)
    assert page.index("EXIT=0") > results


def test_ctrl_c_in_the_view_is_sigint_for_the_command(tmp_path, term_factory):
    # The stand-in has no interruption handling of its own: SIGINT ends it,
    # after the view has put the terminal back. (The agent's own answer to
    # ctrl+c is in the test with the real agent below.)
    t = term_factory(demo_command(tmp_path))
    demo_pid(tmp_path)
    wait_steps_drawn(t)
    t.keys("C-c")
    t.wait_text(f"EXIT={128 + signal.SIGINT}")
    assert t.restored()
    assert not (tmp_path / "after").exists(), "the command did not run on out of sight"
    history = t.history()
    assert history.count(HEADER) == 1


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
    wait_steps_drawn(t)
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


def test_redirected_output_is_json_lines_then_a_plain_page_without_escapes(tmp_path, term_factory):
    out = tmp_path / "demo.out"
    (tmp_path / "go").touch()
    t = term_factory(demo_command(tmp_path) + f" > '{out}'")
    t.wait_text("EXIT=0")
    assert t.restored()
    data = out.read_bytes()
    assert b"\x1b" not in data, "no escape sequence when standard output is a file"
    text = data.decode()
    head, page = text.split("Benchmark results\n", 1)
    for l in head.split("\n"):
        if l:
            assert list(json.loads(l)) == ["time", "level", "msg"], l
    msgs = [json.loads(l)["msg"] for l in head.split("\n") if l]
    assert "CPU: AMD EPYC 9454 48-Core Processor (96 threads)" in msgs
    # The page, at the 80 columns of a file.
    assert "Performance Results" in page and "0 GPU-4b1c3…" in page
    assert all(width(l) <= 80 for l in page.split("\n") if not l.startswith("For more detailed")), page


def test_the_agent_leaves_the_machine_id_on_screen_and_prints_plain_when_redirected(tmp_path, term_factory):
    t = term_factory(f"'{AGENT}' fingerprint")
    t.wait_text("EXIT=0")
    assert t.restored()
    screen = t.screen()
    assert "ui error" not in screen
    assert '"msg"' not in screen, "with the view up, step lines do not reach the console"
    lines = screen.split("\n")
    assert HEADER in lines
    assert "  Validating Benchmark(s) " in "\n".join(lines)
    shown = [l for l in lines if l.startswith("   → Generated Machine ID: ")]
    assert len(shown) == 1, screen
    assert any(l.startswith("trace ID: ") for l in lines)
    assert SUPPORT not in lines

    out = tmp_path / "agent.out"
    t2 = term_factory(f"'{AGENT}' fingerprint > '{out}'")
    t2.wait_text("EXIT=0")
    msgs = [o["msg"] for o in check_plain(out)]
    ids = [m for m in msgs if m.startswith("Generated Machine ID: ")]
    assert len(ids) == 1
    assert shown[0].strip() == "→ " + ids[0], "the same id on screen as in the plain output"


def test_a_failed_run_leaves_its_failure_trace_id_and_support_line(tmp_path, term_factory):
    # No vendor tool on this PATH: the environment check fails.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    t = term_factory(f"env PATH='{bin_dir}:/usr/bin:/bin' HOME='{tmp_path}' '{AGENT}' benchmark")
    t.wait_text("EXIT=", limit=120)
    assert "EXIT=1" in t.screen()
    assert t.restored()
    lines = t.history().split("\n")
    assert any(re.fullmatch(r"  .+ ✘ Failed", l) for l in lines), lines
    assert any(l.startswith("   ✕ ") for l in lines), lines
    trace = next(i for i, l in enumerate(lines) if l.startswith("trace ID: "))
    assert re.fullmatch(r"trace ID: [0-9a-f-]{32,36}", lines[trace])
    assert lines[trace + 1] == SUPPORT
    assert lines.index(HEADER) < trace


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, "ctrl+c"])
def test_a_signal_leaves_the_view_with_the_interruption_and_ends_every_child(tmp_path, term_factory, sig):
    # The real agent in a terminal, its worker hanging, interrupted: by a
    # signal from outside, or by ctrl+c typed into the view.
    assert KESTRUN and SIMHOST
    host = make_host(tmp_path, {"vendor": "nvidia", "gpu_count": 1, "faults": {"workers": {"0": {"hang": True}}}})
    t = term_factory(f"{host_env(host, tmp_path)} '{KESTRUN}' benchmark")
    t.wait(lambda: len(runs(host, "worker:0")) == 2, "the hanging worker", limit=300)
    # The workers' time limit, counted down.
    t.wait(lambda: re.search(r"  Running Kestrun benchmark . +Running\.\.\. .*at most \d+m\d\ds left", t.screen()),
           "the time the workers have left")
    agent = agent_pid(t)
    if sig == "ctrl+c":
        t.keys("C-c")
        name = "SIGINT"
    else:
        os.kill(agent, sig)
        name = signal.Signals(sig).name
    t.wait_text("EXIT=", limit=120)
    assert "EXIT=1" in t.screen()
    assert t.restored()
    history = t.history()
    lines = history.split("\n")
    assert history.count(HEADER) == 1
    assert any(l.startswith(f"   ✕ Interrupted by {name}: ended ") for l in lines), history
    if sig == "ctrl+c":
        assert "Stopping: ending the agent's child processes" in history, history
    # The scripts' directory was removed and is counted.
    line = next(l for l in lines if l.startswith(f"   ✕ Interrupted by {name}: ended "))
    assert not re.search(r"removed 0 temporary", line + " " + lines[lines.index(line) + 1]), line
    assert SUPPORT in lines
    for r in runs(host):
        assert gone(r["pid"], start=r.get("start")), r
    assert not os.listdir(tmp_path / "tmp")
    assert gone(agent)


def test_test_mode_printouts_stay_above_the_view(tmp_path, term_factory):
    assert KESTRUN and SIMHOST
    host = make_host(tmp_path, {"vendor": "nvidia", "gpu_count": 1})
    t = term_factory(f"{host_env(host, tmp_path)} '{KESTRUN}' benchmark")
    t.wait_text("EXIT=", limit=600)
    assert "EXIT=0" in t.screen(), t.history()
    assert t.restored()
    lines = t.history().split("\n")
    # The scripted controller's printouts (the early ones may have left the
    # history: the inventory's result is long), then the view once.
    assert "Test mode: test_kestrun - Mocking V1 action result submission" in lines
    results = [i for i, l in enumerate(lines) if l == "Results:"]
    assert results, lines[-200:]
    assert lines.count(HEADER) == 1
    view = lines.index(HEADER)
    assert results[-1] < view
    assert "  Running Kestrun benchmark ✔ Done" in lines[view:]
    assert any(l.startswith("trace ID: ") for l in lines[view:])
    # Handled errors (the offline inventory's lookups) do not land raw above
    # the view: they are in the run's console log, named at the end.
    assert not any(l.startswith('{"time":') for l in lines), [l for l in lines if l.startswith('{"time":')][:3]
    joined = t.tmux("capture-pane", "-p", "-J", "-t", "t", "-S", "-", "-E", "-").split("\n")
    named = [l.rstrip() for l in joined if l.startswith("Console log of this run: ")]
    assert len(named) == 1, lines[-40:]
    with open(named[0][len("Console log of this run: "):]) as f:
        logged = [json.loads(l) for l in f if l.strip()]
    assert logged and all(list(o) == ["time", "level", "msg"] for o in logged), logged[:3]


def make_host(tmp_path, description):
    host = tmp_path / "host"
    subprocess.run(["/usr/bin/python3", os.path.join(SIMHOST, "make_host.py"), "-", str(host)],
                   input=json.dumps(description), text=True, check=True, capture_output=True, timeout=120)
    (tmp_path / "tmp").mkdir()
    return host


def host_env(host, tmp_path):
    env = json.loads((host / "env.json").read_text())
    path = f"{env['PATH_PREPEND']}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    return (f"env PATH='{path}' HOME='{env['HOME']}' LD_LIBRARY_PATH='{env['LD_LIBRARY_PATH']}' "
            f"TMPDIR='{tmp_path / 'tmp'}'")


def runs(host, role=None):
    log = host / "runs.log"
    if not log.exists():
        return []
    out = [json.loads(l) for l in log.read_text().splitlines() if l.strip()]
    return [r for r in out if role is None or r["role"] == role]


def gone(pid, limit=30.0, start=None):
    """Whether process `pid` ends within `limit` seconds. Given `start` (its
    recorded start time, field 22 of /proc/PID/stat), a pid the kernel has given
    to a later process since counts as gone."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            return True
        fields = stat[stat.rindex(")") + 1:].split()
        if fields[0] in "ZX" or (start is not None and int(fields[19]) != start):
            return True
        time.sleep(0.05)
    return False


def agent_pid(t):
    # The pane's shell runs the agent as its child.
    shell = int(t.var("pane_pid"))
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == shell:
            return int(entry)
    raise AssertionError("no agent process under the pane's shell")


def three_gpu_summary(path):
    # Three GPUs whose ids share their first 13 characters; GPU 2's monitor
    # readings are missing; the grades put the failing GPU last.
    gpu = lambda n, temp, power: {"gpu_id": f"GPU-5a1c0e3f-{n}-7e8f-9a0b-1c2d3e4f5a6b", "fp32_tflops": 49.3,
                                  "fp16_tflops": 701.5, "tflops_composite": 306.9, "memory_bandwidth_gbs": 2961.5,
                                  "temperature_centigrade": temp, "power_consumption_watts": power}
    summary = {
        "gpu_model": "NVIDIA H100 80GB HBM3", "gpu_count": 3,
        "benchmark_results": {"kestrun": {"results": {
            "aggregate_results": {"fp32_tflops": 147.9, "memory_bandwidth_gbs": 8884.5,
                                  "temperature_centigrade": 70, "power_consumption_watts": 640.0},
            "test_results": [gpu("1111", 71, 650.5), gpu("2222", 69, 630.0), gpu("3333", 0, 0)],
            # (the monitor's 0.5 s series, as the agent submits them; GPU 2's monitor gave none)
            "qx_scores": [{"grade": g, "scoring_version": "v1"} for g in ("B", "B", "D")],
            "benchmark_version": "v2.0"}}},
    }
    results = summary["benchmark_results"]["kestrun"]["results"]["test_results"]
    for r, base in zip(results[:2], (35, 33)):
        r["measurements_temp"] = [base + min(i, 36) for i in range(0, 120)]
        r["measurements_power_draw"] = [80.0 + 5 * min(i, 114) for i in range(0, 120)]
        r["core_clock_mhz"] = [1980 if 10 <= i < 110 else 1410 for i in range(0, 120)]
    path.write_text(json.dumps(summary))
    return path


@pytest.mark.parametrize("cols,rows", [(80, 24), (120, 40), (200, 50)])
def test_the_page_fits_the_terminal_and_tells_the_gpus_apart(tmp_path, term_factory, cols, rows):
    summary = three_gpu_summary(tmp_path / "summary.json")
    (tmp_path / "go").touch()
    t = term_factory(f"'{DEMO}' '{tmp_path}' '{summary}'", cols=cols, rows=rows)
    t.wait_text("EXIT=0")
    assert t.restored()
    # Lines the terminal wrapped are joined again: none may be wider than the
    # window, in the view (the longest step label with its time left) or on the page.
    joined = t.tmux("capture-pane", "-p", "-J", "-t", "t", "-S", "-", "-E", "-").split("\n")
    page = joined[joined.index("Benchmark results"):]
    view = joined[joined.index(HEADER):joined.index("Benchmark results")]
    assert any(re.match(r"  Running DGX Llama 3 Fine-Tuning benchmark .*Running\.\.\..* left$", l.rstrip())
               for l in view), view
    for line in view + page:
        if line.startswith("For more detailed results"):
            continue  # one long address
        assert width(line.rstrip()) <= cols, (cols, line)
    # The table's rows (the series' headings below it carry the id alone).
    gpu_rows = [l for l in page if re.match(r"[012] GPU-5a1c0e3f-", l) and len(l.split()) > 2]
    assert [r[0] for r in gpu_rows] == ["0", "1", "2"], page
    assert len({r.split()[1] for r in gpu_rows}) == 3, gpu_rows
    assert "—" in gpu_rows[2], gpu_rows[2]
    assert not any(re.search(r"(^| )0(\.00)? (°C|W)\b", l) for l in page), page
    assert any("D (worst GPU)" in l for l in page), page
    # Each GPU's series over the run, below the table; none for the GPU without samples.
    temps = [i for i, l in enumerate(page) if re.match(r"  Temperature +[▁▂▃▄▅▆▇█]{8,40}  33 / [0-9.]+ / 69 °C", l)]
    assert len(temps) == 1 and page[temps[0] - 1].startswith("1 GPU-5a1c0e3f-2"), page
    assert sum(1 for l in page if l.startswith("  Temperature ")) == 2, page


def test_no_color_leaves_no_colour_escapes(tmp_path, term_factory):
    t = term_factory(f"env NO_COLOR=1 {demo_command(tmp_path)}", cols=120, rows=40)
    demo_pid(tmp_path)
    wait_steps_drawn(t)
    assert not COLOUR.search(t.screen(escapes=True))
    (tmp_path / "go").touch()
    t.wait_text("EXIT=0")
    everything = t.tmux("capture-pane", "-p", "-e", "-t", "t", "-S", "-", "-E", "-")
    assert "Benchmark results" in everything
    found = COLOUR.search(everything)
    assert not found, everything[max(0, found.start() - 200):found.end() + 50]
    # Without NO_COLOR the same run is coloured (the check above can fail).
    (tmp_path / "again").mkdir()
    (tmp_path / "again" / "go").touch()
    t2 = term_factory(demo_command(tmp_path / "again"), cols=120, rows=40)
    t2.wait_text("EXIT=0")
    assert COLOUR.search(t2.tmux("capture-pane", "-p", "-e", "-t", "t", "-S", "-", "-E", "-"))


def test_a_worker_killed_at_its_time_limit_gives_the_banner_and_exit_1(tmp_path, term_factory):
    # GPU 0's worker hangs until its time limit; GPU 1's dies at once.
    assert KESTRUN_SHORT and SIMHOST
    died = {"stderr": "RuntimeError: CUDA error: an illegal memory access was encountered\n", "exit": 1}
    host = make_host(tmp_path, {"vendor": "nvidia", "gpu_count": 2,
                                "faults": {"workers": {"0": {"hang": True}, "1": died}}})
    t = term_factory(f"{host_env(host, tmp_path)} '{KESTRUN_SHORT}' benchmark", cols=120, rows=40)
    t.wait_text("EXIT=", limit=600)
    assert "EXIT=1" in t.screen(), t.history()[-3000:]
    assert t.restored()
    lines = t.tmux("capture-pane", "-p", "-J", "-t", "t", "-S", "-", "-E", "-").split("\n")
    assert any(l.startswith("   ✕ GPU 0 benchmark failed: timed out after ") for l in lines), lines[-80:]
    assert "   ✕ GPU 1 benchmark failed" in [l.rstrip() for l in lines], lines[-80:]  # died: not "timed out"
    banner = lines.index("✘ Run failed: 1 action did not complete")
    assert lines[banner + 1].startswith("  kestrun run_benchmark timed out: "), lines[banner:banner + 3]
    for r in runs(host):
        assert gone(r["pid"], start=r.get("start")), r


def test_piped_run_prints_a_plain_page_and_the_fingerprint_is_the_registered_id(tmp_path):
    # The agent with its output in a file: the console lines, then the page
    # without escapes; its inventory carries the machine id that the
    # fingerprint prints, quiet and piped, on the same host.
    assert KESTRUN and SIMHOST
    host = make_host(tmp_path, {"vendor": "nvidia", "gpu_count": 2})
    env = dict(os.environ)
    for part in host_env(host, tmp_path)[len("env "):].split("' "):
        key, value = part.split("=", 1)
        env[key] = value.strip("'")
    fp = subprocess.run([KESTRUN, "fingerprint", "-quiet"], env=env, capture_output=True, text=True, timeout=120)
    assert fp.returncode == 0, fp
    # The bare id comes last (a test build logs its debug lines even when quiet).
    fingerprint = fp.stdout.strip().split("\n")[-1]
    assert re.fullmatch(r"[0-9a-f-]{36}", fingerprint), fp.stdout
    out = tmp_path / "run.out"
    with open(out, "wb") as f:
        run = subprocess.run([KESTRUN, "benchmark"], env=env, stdout=f, stderr=subprocess.PIPE, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    text = out.read_text()
    assert "\x1b" not in text
    assert f'"machine_uuid": "{fingerprint}"' in text, "the id the controller receives is the fingerprint"
    page = text[text.index("\nBenchmark results\n"):]
    # (The scripted controller's summary has no per-GPU rows.)
    assert "Performance Results" in page and "Manufacturer" in page
    assert page.rstrip().split("\n")[-1].startswith("For more detailed results and more benchmarks")

    # The results file, named on the page, and the same document with -json.
    schema = json.loads(open(RESULTS_SCHEMA).read())
    named = [l for l in page.split("\n") if l.startswith("Results file (JSON): ")]
    assert len(named) == 1, page
    with open(named[0][len("Results file (JSON): "):]) as f:
        written = json.load(f)
    jsonschema.validate(written, schema)
    assert written["exit_status"] == 0 and written["failures"] == []
    assert written["machine_id"] == fingerprint
    assert [a["action_name"] for a in written["actions"]][:2] == ["run_inventory", "run_benchmark"]
    with open(tmp_path / "json.out", "wb") as f:
        run = subprocess.run([KESTRUN, "benchmark", "--json"], env=env, stdout=f, stderr=subprocess.PIPE, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    printed = json.loads((tmp_path / "json.out").read_text())
    jsonschema.validate(printed, schema)
    assert printed["machine_id"] == fingerprint
    assert any(a["action_name"] == "run_benchmark" and a["state"] == "completed" for a in printed["actions"])
    # A document that breaks the schema is refused: the check can fail.
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(dict(printed, exit_status="0"), schema)
