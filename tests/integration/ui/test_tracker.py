"""The agent's error tracking end to end: the real executable reporting to the
recording endpoint on loopback (its envelopes parsed by the tracker's own
JavaScript SDK), a dead endpoint, and a DSN that does not parse."""

import json
import os
import subprocess
import time

import pytest

TRACKED = os.environ.get("AGENT_TRACKED_EXE", "")
BAD_DSN = os.environ.get("AGENT_BAD_DSN_EXE", "")
PORT = os.environ.get("TRACKER_PORT", "")
FAKE = os.environ.get("SENTRY_FAKE_DIR", "")
INSTALL = os.environ.get("INSTALL_SENTRY_PARSER", "")

pytestmark = pytest.mark.skipif(not (TRACKED and BAD_DSN and PORT and FAKE), reason="run through ctest")


class Endpoint:
    def __init__(self, record, *args):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FAKE, "envelope_server.py"), "--record", str(record), "--port", PORT,
             *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def run_agent(exe, tmp_path, *args):
    out = tmp_path / "out.txt"
    start = time.monotonic()
    with open(out, "wb") as f:
        r = subprocess.run([exe, *args], stdout=f, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
    return r.returncode, out.read_text(), r.stderr.decode(), time.monotonic() - start


def parsed(record):
    subprocess.run(["bash", INSTALL], check=True, stdout=subprocess.DEVNULL)
    out = subprocess.run(["node", os.path.join(FAKE, "check_envelopes.mjs"), "envelopes", str(record)],
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(l) for l in out.splitlines() if l]


def test_the_agent_reports_its_log_entries_to_the_tracker(tmp_path):
    record = tmp_path / "record.jsonl"
    endpoint = Endpoint(record)
    try:
        status, out, err, _ = run_agent(TRACKED, tmp_path, "fingerprint")
    finally:
        endpoint.close()
    assert status == 0, err
    assert "Logging initialization failed" not in err
    requests = parsed(record)
    assert requests, "nothing reached the endpoint"
    logs = []
    for r in requests:
        assert r["path"] == "/api/42/envelope/"
        assert "sentry_key=0123456789abcdef0123456789abcdef" in r["headers"]["x-sentry-auth"]
        for header, payload in r["envelope"][1]:
            if header["type"] == "log":
                logs.extend(payload["items"])
    bodies = [l["body"] for l in logs]
    assert any(b.startswith(" job_id: 0 task_id: 0 Generated Machine ID: ") for b in bodies), bodies
    for l in logs:
        assert l["attributes"]["environment"]["value"] == "prod"
        assert len(l["trace_id"]) == 32


@pytest.mark.parametrize("mode", ["refused", "hanging"])
def test_a_dead_tracker_endpoint_leaves_the_exit_status_alone(tmp_path, mode):
    endpoint = Endpoint(tmp_path / "record.jsonl", "--hang") if mode == "hanging" else None
    try:
        status, out, err, elapsed = run_agent(TRACKED, tmp_path, "fingerprint")
    finally:
        if endpoint:
            endpoint.close()
    assert status == 0, err
    # At most the 2-second flush, and one delivery under way at exit (2 s).
    assert elapsed < 8, elapsed
    assert any(json.loads(l)["msg"].startswith("Generated Machine ID: ") for l in out.splitlines() if l)


def test_a_dsn_that_does_not_parse_is_reported_and_the_run_goes_on(tmp_path):
    status, out, err, _ = run_agent(BAD_DSN, tmp_path, "fingerprint")
    assert status == 0
    assert err.startswith("Logging initialization failed: invalid DSN: missing project id\n"), err
    assert "0123abcd" not in err, "the key stays out of messages"
    assert any(json.loads(l)["msg"].startswith("Generated Machine ID: ") for l in out.splitlines() if l)


# A tool that floods the agent: 1 GiB of lines, or 1 GiB with no newline at
# all, written by head/yes/tr (fast whatever the load). It is the agent's
# nvidia-smi, which `fingerprint` runs to find the GPUs (no arguments) and then
# their ids; in "uuid lines" it answers the first with a real capture, so that
# the flood is the GPU list itself, and in "failed uuid query" the flood ends
# with a failure, whose output goes into the error texts.
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                     "../../fixtures/gpu-tools/nvidia-smi/table__RTX3090-560.35.03.txt")
GIB = 1 << 30
FLOODS = {
    "lines": f"yes 'GPU-6f2b8d3e-1c4a-4b7e-9d2f-3a5c7e9b1d40 NVIDIA H100 80GB HBM3 failure' | head -c {GIB}\n",
    "one line": f"yes x | tr -d '\\n' | head -c {GIB}\n",
    "uuid lines": f"[ $# -eq 0 ] && exec cat '{TABLE}'\nyes 'GPU-6f2b8d3e-1c4a-4b7e-9d2f-3a5c7e9b1d40' | head -c {GIB}\n",
    "failed uuid query": f"[ $# -eq 0 ] && exec cat '{TABLE}'\nyes 'GPU-6f2b8d3e-1c4a-4b7e-9d2f-3a5c7e9b1d40 failure' "
                         f"| head -c {GIB}\nexit 9\n",
}


@pytest.mark.parametrize("flood", sorted(FLOODS))
def test_a_tool_flooding_its_output_costs_bounded_memory_console_and_tracker_traffic(tmp_path, flood):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    smi = bin_dir / "nvidia-smi"
    smi.write_text("#!/bin/sh\n" + FLOODS[flood])
    smi.chmod(0o755)
    record = tmp_path / "record.jsonl"
    out_path, err_path = tmp_path / "out.txt", tmp_path / "err.txt"
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", HOME=str(tmp_path), TMPDIR=str(tmp_path))
    endpoint = Endpoint(record)
    try:
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            agent = subprocess.Popen([TRACKED, "fingerprint"], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                     env=env, cwd=tmp_path)
            # Reaped here for its resource usage: the peak memory of the agent
            # (and of what it reaped).
            deadline = time.monotonic() + 600  # a hang guard, not a measurement
            while True:
                pid, status, usage = os.wait4(agent.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() > deadline:
                    agent.kill()
                    pytest.fail("the agent did not end")
                time.sleep(0.1)
            agent.returncode = os.waitstatus_to_exitcode(status)
    finally:
        endpoint.close()
    peak_kib = usage.ru_maxrss
    out, err = out_path.read_bytes(), err_path.read_bytes()
    sent = record.stat().st_size if record.exists() else 0
    print(f"{flood}: exit {agent.returncode}, peak RSS {peak_kib} KiB, console {len(out)} + {len(err)} bytes, "
          f"tracker {sent} bytes")
    # A clear end: the run says what went wrong with the tool and stops.
    assert agent.returncode in (0, 1), agent.returncode
    # The captured output is kept up to 64 MiB; the rest is read and dropped.
    assert peak_kib < 512 * 1024, f"peak RSS {peak_kib} KiB"
    assert len(out) + len(err) < 4 * 1024 * 1024, f"console: {len(out)} + {len(err)} bytes"
    assert out.count(b"\n") + err.count(b"\n") < 5000
    assert sent < 4 * 1024 * 1024, f"tracker: {sent} bytes"
    with open(record) as f:
        assert sum(1 for _ in f) < 200
