#!/usr/bin/python3
"""The peer: a Python requests session making the agent's two requests per action.

peer_requests.py PORT CA_FILE ACTIONS  -> one JSON line {"seconds", "cpu_seconds"}

CA_FILE holds what the agent trusts (the system bundle and the test root);
cpu_seconds is the CPU time of the whole process (every thread) over the loop.
"""
import json
import sys
import time

import requests

port, ca, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
base = f"https://localhost:{port}/api/quellix/v1/tasks/1"
s = requests.Session()
headers = {"Content-Type": "application/json", "Authorization": "Bearer bench-key"}
result = {"retryable": False, "state": "completed", "benchmark_id": "noop", "action_name": "noop",
          "started_at": "2026-12-15T04:00:00.123456789+00:00", "ended_at": "2026-12-15T04:00:00.2+00:00",
          "result": {}}
t0, c0 = time.perf_counter(), time.process_time()
for _ in range(n):
    r = s.get(base + "/next", headers=headers, verify=ca)  # per request: REQUESTS_CA_BUNDLE would beat the session's
    r.raise_for_status()
    action = r.json()["data"]
    p = s.post(base + "/action/complete", data=json.dumps(dict(result, action_name=action["next_action"])),
               headers=headers, verify=ca)
    p.raise_for_status()
    if p.json()["meta"]["code"] != 0:
        sys.exit("controller refused")
print(json.dumps({"seconds": time.perf_counter() - t0, "cpu_seconds": time.process_time() - c0}))
