#!/usr/bin/python3
"""A fake controller: HTTPS on loopback, one scripted job, every request recorded.

See README.md beside this file for the command line, the script format and the
summary hook.
"""

import argparse
import importlib.util
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls"))
from server import Reply, Server, serve, tls_context  # noqa: E402

API = "/api/quellix/v1"


def envelope(path, data, code=0, message="OK"):
    return {
        "meta": {"code": code, "url": path, "message": message,
                 "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "args": [], "kwargs": {}},
        "data": data,
    }


def default_summary(script, submissions):
    """The task summary when the script gives none: the task and what was submitted."""
    task = script.get("task", {})
    return {
        "task_id": task.get("task_id"),
        "job_id": task.get("job_id"),
        "state": "completed",
        "actions": [{"benchmark_id": s.get("benchmark_id"), "action_name": s.get("action_name"),
                     "state": s.get("state"), "result": s.get("result")} for s in submissions],
    }


def load_hook(spec):
    """'path/to/file.py:function' -> callable(script, submissions) -> summary data."""
    path, _, name = spec.rpartition(":")
    mod_spec = importlib.util.spec_from_file_location("summary_hook", path)
    mod = importlib.util.module_from_spec(mod_spec)
    mod_spec.loader.exec_module(mod)
    return getattr(mod, name)


class FakeController(Server):
    def __init__(self, script, summary_hook=None, **kw):
        self.script = script
        self.summary_hook = summary_hook or default_summary
        self.valid_keys = set(filter(None, [script.get("api_key")]))
        self.next_index = 0
        self.submissions = []
        self.overrides = [dict(o, used=0) for o in script.get("overrides", [])]
        self.state_lock = threading.Lock()
        super().__init__(**kw)

    # Record file: the base server's members plus what the agent submitted.
    def _save(self):
        super()._save()
        if self.record_path:
            with open(self.record_path) as f:
                rec = json.load(f)
            rec["submissions"] = list(self.submissions)
            rec["served_actions"] = self.next_index
            tmp = self.record_path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(rec, f, indent=1)
            os.replace(tmp, self.record_path)

    def _bearer(self, req):
        for k, v in req["headers"]:
            if k.lower() == "authorization":
                return v[len("Bearer "):] if v.startswith("Bearer ") else None
        return None

    def _override(self, req):
        path_only = req["path"].split("?", 1)[0]
        for o in self.overrides:
            if o.get("method", req["method"]) != req["method"]:
                continue
            if o.get("path") not in (req["path"], path_only):
                continue
            if "times" in o and o["used"] >= o["times"]:
                continue
            o["used"] += 1
            body = json.dumps(o["json"]) if "json" in o else o.get("body", "")
            return Reply(o.get("status", 200), body.encode(), {"Content-Type": "application/json"},
                         o.get("behaviour"), o.get("delay_ms", 0))
        return None

    def respond(self, req):
        with self.state_lock:
            reply = self._override(req) or self._route(req)
        with self.lock:
            self._save()
        return reply

    def _route(self, req):
        method, full = req["method"], req["path"]
        path = full.split("?", 1)[0]
        s = self.script

        if method == "POST" and path == API + "/jobs/anonymous":
            anon = s.get("anonymous_job", {"id": 1, "token": "anon-token"})
            if anon.get("token"):
                self.valid_keys.add(anon["token"])
            return Reply.json(envelope(full, anon))

        if self.valid_keys and self._bearer(req) not in self.valid_keys:
            return Reply.json(envelope(full, None, 401, "invalid or missing token"), 401)

        if method == "GET" and path == API + "/tasks/validate-task-creation":
            v = s.get("validate_task_creation", {})
            return Reply.json(envelope(full, v.get("data"), v.get("code", 0), v.get("message", "OK")),
                              v.get("status", 200))
        if method == "GET" and path == API + "/jobs/current":
            return Reply.json(envelope(full, s.get("job")))
        if method == "POST" and path == API + "/tasks":
            return Reply.json(envelope(full, s.get("task", {"task_id": "1", "job_id": "1"})), 201)

        m = re.fullmatch(API + r"/tasks/(\d+)/next", path)
        if method == "GET" and m:
            actions = s.get("actions", [])
            if self.next_index < len(actions):
                data = actions[self.next_index]
                self.next_index += 1
            else:
                data = {"next_action": "done", "action_args": [], "benchmark_id": "", "keyword_args": {}}
            return Reply.json(envelope(full, data))

        m = re.fullmatch(API + r"/tasks/(\d+)/action/complete", path)
        if method == "POST" and m:
            try:
                sub = json.loads(req["body"])
            except ValueError:
                return Reply.json(envelope(full, None, 400, "invalid JSON"), 400)
            sub["_task_id"] = int(m.group(1))
            self.submissions.append(sub)
            return Reply.json(envelope(full, None))

        m = re.fullmatch(API + r"/tasks/(\d+)", path)
        if method == "GET" and m:
            data = s["summary"] if "summary" in s else self.summary_hook(s, self.submissions)
            return Reply.json(envelope(full, data))
        if method == "GET" and re.fullmatch(API + r"/(tasks|jobs)/(\d+)/results", path):
            return Reply.json(envelope(full, s.get("results", {})))

        if method == "POST" and path == "/test-task/register":
            reg = dict(s.get("register", {"id": 1, "result_s3_path": ""}))
            if isinstance(reg.get("result_s3_path"), str):
                reg["result_s3_path"] = reg["result_s3_path"].replace("{port}", str(self.server_address[1]))
            return Reply.json(envelope(full, reg))
        if method == "POST" and path == "/test-task/update":
            return Reply.json(envelope(full, None))
        if method == "GET" and path == "/test-job/token-info":
            return Reply.json(envelope(full, {"valid": True}))

        return Reply.json(envelope(full, None, 404, "not found"), 404)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--script", required=True, help="job script (JSON)")
    ap.add_argument("--record", required=True, help="record file, rewritten after every request")
    ap.add_argument("--cert", required=True, help="certificate chain the server presents (PEM)")
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0, help="0: any free port (see the READY line)")
    ap.add_argument("--summary-hook", help="FILE.py:FUNCTION building the task summary")
    a = ap.parse_args()
    with open(a.script) as f:
        script = json.load(f)
    hook = load_hook(a.summary_hook) if a.summary_hook else None
    srv = FakeController(script, hook, addr=("127.0.0.1", a.port), ctx=tls_context(a.cert, a.key),
                         record_path=a.record)
    serve(srv, f"READY {srv.server_address[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
