"""Clocks of the simulated GPU host.

`RealClock` is the wall clock.  `VirtualClock` is a discrete-event clock: it
only moves forward when every participating thread is waiting (in
`time.sleep`, `threading.Event.wait`, `Thread.join` or a GPU synchronisation),
and then jumps straight to the earliest wake-up time.  Minutes of simulated
benchmark time therefore pass in a fraction of a second, and runs are
deterministic.

Only code outside the Python installation (the measurement scripts, the
tests, the simulator itself) sees virtual time; the standard library and
installed packages (subprocess time-outs, pytest) keep the real clock.
Participants are the thread that configured the clock and every thread that
participant code starts.
"""

import math
import os
import sys
import sysconfig
import threading
import time

_real_sleep = time.sleep
_real_monotonic = time.monotonic
_real_perf_counter = time.perf_counter
_real_time = time.time
_real_event_wait = threading.Event.wait
_real_event_set = threading.Event.set
_real_thread_start = threading.Thread.start
_real_thread_join = threading.Thread.join

_ACTIVE = None  # the VirtualClock in force, if any
_PATCHED = False


def _library_prefixes():
    prefixes = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        path = sysconfig.get_paths().get(key)
        if path:
            prefixes.add(os.path.realpath(path))
    for path in sys.path:
        if path and ("site-packages" in path or "dist-packages" in path):
            prefixes.add(os.path.realpath(path))
    prefixes.add(os.path.realpath(os.path.dirname(os.__file__)))
    return tuple(sorted(prefixes))


_PREFIXES = _library_prefixes()
_CALLER_CACHE = {}


def _is_virtual_caller(depth=2):
    """True when the calling code lives outside the Python installation."""
    try:
        filename = sys._getframe(depth).f_code.co_filename
    except ValueError:
        return False
    cached = _CALLER_CACHE.get(filename)
    if cached is None:
        if filename.startswith("<"):
            cached = False
        else:
            real = os.path.realpath(filename)
            cached = not any(real.startswith(prefix + os.sep) for prefix in _PREFIXES)
        _CALLER_CACHE[filename] = cached
    return cached


class RealClock:
    virtual = False

    def now(self):
        return _real_monotonic()

    def wait_until(self, deadline, predicate=None):
        while True:
            if predicate is not None and predicate():
                return True
            remaining = deadline - _real_monotonic()
            if remaining <= 0:
                return predicate() if predicate is not None else False
            _real_sleep(min(remaining, 0.01))

    def advance_host(self, seconds):
        pass


class VirtualClock:
    virtual = True

    def __init__(self, start=None):
        self._cond = threading.Condition(threading.Lock())
        # A fixed start, not the machine's uptime: float sums of short kernel
        # times round differently at different magnitudes, and the figures
        # the scripts compute must not depend on how long the machine has run.
        self._now = 1000.0 if start is None else float(start)
        self._epoch = _real_time() - self._now
        self._active = set()
        self._waiting = {}
        self._departed = set()

    # -- queries ---------------------------------------------------------
    def now(self):
        return self._now

    def wall(self):
        return self._epoch + self._now

    def is_participant(self, thread=None):
        return (thread or threading.current_thread()) in self._active

    def has_departed(self, thread):
        return thread in self._departed

    # -- membership -------------------------------------------------------
    def register(self, thread):
        with self._cond:
            self._active.add(thread)
            self._departed.discard(thread)

    def depart(self, thread):
        with self._cond:
            self._active.discard(thread)
            self._waiting.pop(thread, None)
            self._departed.add(thread)
            self._advance_if_idle()
            self._cond.notify_all()

    def poke(self):
        with self._cond:
            self._cond.notify_all()

    # -- time -------------------------------------------------------------
    def _advance_if_idle(self):
        if not self._active or any(t not in self._waiting for t in self._active):
            return
        target = math.inf
        for deadline, predicate in self._waiting.values():
            if predicate is not None:
                try:
                    if predicate():
                        return
                except Exception:
                    return
            target = min(target, deadline)
        if target == math.inf:
            return
        if target > self._now:
            self._now = target
            self._cond.notify_all()

    def wait_until(self, deadline, predicate=None):
        """Block the calling participant until `deadline` (virtual) or `predicate()`."""
        me = threading.current_thread()
        if me not in self._active:
            # Not a participant: virtual time cannot wait for it; answer at once.
            return predicate() if predicate is not None else self._now >= deadline
        with self._cond:
            self._waiting[me] = (deadline, predicate)
            try:
                while True:
                    if predicate is not None and predicate():
                        return True
                    if self._now >= deadline:
                        return predicate() if predicate is not None else False
                    self._advance_if_idle()
                    if self._now >= deadline:
                        continue
                    # The timeout only covers wake-ups from outside the participants
                    # (signal handlers, other processes); participants notify.
                    self._cond.wait(0.05)
            finally:
                self._waiting.pop(me, None)

    def advance_host(self, seconds):
        """The caller spends `seconds` of host time (a kernel launch, for instance)."""
        if seconds > 0:
            self.wait_until(self._now + seconds)


# -- patches of time and threading ----------------------------------------

def _virtual():
    clock = _ACTIVE
    return clock if clock is not None and _is_virtual_caller(3) else None


def _sleep(seconds):
    clock = _virtual()
    if clock is None or not clock.is_participant():
        return _real_sleep(seconds)
    if seconds < 0:
        raise ValueError("sleep length must be non-negative")
    clock.wait_until(clock.now() + seconds)


def _monotonic():
    clock = _virtual()
    return _real_monotonic() if clock is None else clock.now()


def _perf_counter():
    clock = _virtual()
    return _real_perf_counter() if clock is None else clock.now()


def _time():
    clock = _virtual()
    return _real_time() if clock is None else clock.wall()


def _event_wait(self, timeout=None):
    clock = _virtual()
    if clock is None or not clock.is_participant():
        return _real_event_wait(self, timeout)
    deadline = math.inf if timeout is None else clock.now() + max(0.0, timeout)
    clock.wait_until(deadline, self.is_set)
    return self.is_set()


def _event_set(self):
    _real_event_set(self)
    clock = _ACTIVE
    if clock is not None:
        clock.poke()


def _thread_start(self):
    clock = _ACTIVE
    if clock is not None and _is_virtual_caller(2) and clock.is_participant():
        clock.register(self)
        run = self.run

        def run_then_depart():
            try:
                run()
            finally:
                clock.depart(self)

        self.run = run_then_depart
    return _real_thread_start(self)


def _thread_join(self, timeout=None):
    clock = _virtual()
    if clock is None or not clock.is_participant() or not clock.is_participant(self) and not clock.has_departed(self):
        return _real_thread_join(self, timeout)
    deadline = math.inf if timeout is None else clock.now() + max(0.0, timeout)
    clock.wait_until(deadline, lambda: clock.has_departed(self) or not self.is_alive())
    if clock.has_departed(self):
        # The thread has left the simulation; its remaining exit is real and short.
        _real_thread_join(self, 5.0)


def _install_patches():
    global _PATCHED
    if _PATCHED:
        return
    time.sleep = _sleep
    time.monotonic = _monotonic
    time.perf_counter = _perf_counter
    time.time = _time
    threading.Event.wait = _event_wait
    threading.Event.set = _event_set
    threading.Thread.start = _thread_start
    threading.Thread.join = _thread_join
    register_atexit = getattr(threading, "_register_atexit", None)
    if register_atexit is not None:
        # Let non-daemon participants finish once the main thread is done.
        try:
            register_atexit(_main_thread_done)
        except RuntimeError:
            pass
    _PATCHED = True


def _main_thread_done():
    clock = _ACTIVE
    if clock is not None:
        clock.depart(threading.main_thread())


def activate(clock):
    """Make `clock` the process clock; the calling thread becomes a participant."""
    global _ACTIVE
    previous = _ACTIVE
    _ACTIVE = None
    if previous is not None:
        previous.poke()
    if clock is not None and clock.virtual:
        _install_patches()
        clock.register(threading.current_thread())
        _ACTIVE = clock


def real_sleep(seconds):
    _real_sleep(seconds)
