"""Simulated NeMo-Run: see tests/fakes/nemo_sim/README.md."""

import contextlib
import io
import os
import sys
import time
import traceback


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


class Experiment:
    def __init__(self, title, executor=None, base_dir=None, log_level="INFO"):
        base = base_dir or os.environ.get("NEMORUN_HOME") or os.path.expanduser("~/.nemo_run")
        self.title = title
        self.id = f"{title}_{int(time.time())}"
        self.dir = os.path.join(base, "experiments", title, self.id)
        self.tasks = []
        self.states = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def add(self, task, executor=None, name=None):
        self.tasks.append((name or f"task_{len(self.tasks)}", task, executor or LocalExecutor()))

    def run(self, sequential=True, detach=False):
        print(f"Experiment {self.id} in {self.dir}", flush=True)
        for name, task, executor in self.tasks:
            if any(s != "SUCCEEDED" for s in self.states.values()):
                self.states[name] = "SKIPPED"
                continue
            task_dir = os.path.join(self.dir, name)
            os.makedirs(task_dir, exist_ok=True)
            saved = dict(os.environ)
            os.environ.update(executor.env_vars)
            with open(os.path.join(task_dir, f"log-{name}_0_combined.log"), "w") as log:
                tee = _Tee(sys.stdout, log)
                try:
                    with contextlib.redirect_stdout(tee), contextlib.redirect_stderr(tee):
                        task()
                    self.states[name] = "SUCCEEDED"
                except BaseException:  # noqa: BLE001 - a failing task is a state, as for the real executor
                    traceback.print_exc(file=tee)
                    self.states[name] = "FAILED"
                finally:
                    os.environ.clear()
                    os.environ.update(saved)
            print(f"Task {name}: {self.states[name]}", flush=True)

    def status(self, return_dict=False):
        return dict(self.states)
