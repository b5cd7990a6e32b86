"""Simulated NeMo-Run: see tests/fakes/nemo_sim/README.md."""

import contextlib
import io
import json
import os
import sys
import time
import traceback

from torchx.specs.api import AppState


class Config:
    def __init__(self, target, **kwargs):
        self.target = target
        self.kwargs = kwargs
        for k, v in kwargs.items():
            setattr(self, k, v)


class Partial:
    def __init__(self, fn, *args, **kwargs):
        self.fn = fn
        self.args = args
        self.kwargs = kwargs

    def __call__(self):
        if self.fn.__name__ == "finetune":
            return self.fn(self)
        return self.fn(*self.args, **self.kwargs)


class LocalExecutor:
    def __init__(self, ntasks_per_node=1, launcher=None, env_vars=None):
        self.ntasks_per_node = ntasks_per_node
        self.launcher = launcher
        self.env_vars = dict(env_vars or {})


class _Tee(io.TextIOBase):
    def __init__(self, *streams):
        self.streams = streams

    def write(self, s):
        for st in self.streams:
            st.write(s)
            st.flush()
        return len(s)

    def flush(self):
        for st in self.streams:
            st.flush()


class Job:
    """One task of an experiment: `id`, `task`, `executor`, `handle` and the
    `state` its wait ended in (nemo_run/run/job.py)."""

    def __init__(self, id, task, executor):
        self.id = id
        self.task = task
        self.executor = executor
        self.handle = ""
        self.launched = False
        self.state = AppState.UNSUBMITTED


def _status_scenario():
    stage = os.environ.get("STAGE_PATH", "")
    path = os.path.join(stage, ".sim", "scenario.json") if stage else ""
    conf = {}
    if path and os.path.exists(path):
        with open(path) as f:
            conf = json.load(f)
    return conf.get("status", "unknown"), conf.get("fail_task", "")


class Experiment:
    def __init__(self, title, executor=None, base_dir=None, log_level="INFO"):
        base = base_dir or os.environ.get("NEMORUN_HOME") or os.path.expanduser("~/.nemo_run")
        self.title = title
        self._id = f"{title}_{int(time.time())}"
        self.id = self._id
        self.dir = os.path.join(base, "experiments", title, self._id)
        self.jobs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def add(self, task, executor=None, name=None):
        self.jobs.append(Job(name or f"task_{len(self.jobs)}", task, executor or LocalExecutor()))

    def run(self, sequential=False, detach=False, tail_logs=False, direct=False):
        # The local executor cannot chain dependencies: each task is launched
        # once the one before it has ended, whatever its outcome.
        print(f"Experiment {self._id} in {self.dir}", flush=True)
        _, fail_task = _status_scenario()
        for job in self.jobs:
            task_dir = os.path.join(self.dir, job.id)
            os.makedirs(task_dir, exist_ok=True)
            saved = dict(os.environ)
            os.environ.update(job.executor.env_vars)
            job.handle = f"local://nemo_run/{job.id}-{int(time.time() * 1000) % 100000}"
            job.launched = True
            with open(os.path.join(task_dir, f"log-{job.id}_0_combined.log"), "w") as log:
                tee = _Tee(sys.stdout, log)
                try:
                    with contextlib.redirect_stdout(tee), contextlib.redirect_stderr(tee):
                        if job.id == fail_task:
                            raise SystemExit(1)
                        job.task()
                    job.state = AppState.SUCCEEDED
                except SystemExit as e:
                    job.state = AppState.SUCCEEDED if e.code in (0, None) else AppState.FAILED
                except BaseException:  # noqa: BLE001 - a failing task is a state, as for the real executor
                    traceback.print_exc(file=tee)
                    job.state = AppState.FAILED
                finally:
                    os.environ.clear()
                    os.environ.update(saved)
            print(f"Job {job.id} finished: {job.state}", flush=True)

    def status(self, return_dict=False):
        # Per job: name, status (an AppState), executor, job id and local
        # directory. The local executor's status is UNKNOWN in most cases once
        # the run is over; scenario "status": "known" reports the outcome.
        mode, _ = _status_scenario()
        result = {}
        for job in self.jobs:
            state = job.state if mode == "known" or not job.launched else AppState.UNKNOWN
            result[job.id] = {
                "name": job.id,
                "status": state,
                "executor": type(job.executor).__name__,
                "job_id": job.handle.rpartition("/")[2],
                "local_dir": os.path.join(self.dir, job.id),
            }
        if return_dict:
            return result
        for name, info in result.items():
            print(f"Task {name}: {info['status']}", flush=True)
        return None
