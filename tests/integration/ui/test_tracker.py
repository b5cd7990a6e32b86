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
