"""Simulated torch.multiprocessing: `spawn` over the standard library's spawn context."""

import multiprocessing as _mp
import traceback

from multiprocessing import *  # noqa: F401,F403


class ProcessException(Exception):
    def __init__(self, msg, error_index, pid):
        super().__init__(msg)
        self.msg = msg
        self.error_index = error_index
        self.pid = pid


class ProcessRaisedException(ProcessException):
    pass


class ProcessExitedException(ProcessException):
    def __init__(self, msg, error_index, error_pid, exit_code, signal_name=None):
        super().__init__(msg, error_index, error_pid)
        self.exit_code = exit_code
        self.signal_name = signal_name


def _wrap(fn, index, args, error_queue):
    try:
        fn(index, *args)
    except KeyboardInterrupt:
        pass
    except Exception:
        error_queue.put(traceback.format_exc())
        raise SystemExit(1)


def spawn(fn, args=(), nprocs=1, join=True, daemon=False, start_method="spawn"):
    context = _mp.get_context(start_method)
    error_queues = []
    processes = []
    for index in range(nprocs):
        error_queue = context.SimpleQueue()
        process = context.Process(target=_wrap, args=(fn, index, args, error_queue), daemon=daemon)
        process.start()
        error_queues.append(error_queue)
        processes.append(process)
    if not join:
        return processes
    for process in processes:
        process.join()
    for index, process in enumerate(processes):
        if process.exitcode != 0:
            if not error_queues[index].empty():
                message = "\n\n-- Process %d terminated with the following error:\n" % index + error_queues[index].get()
                raise ProcessRaisedException(message, index, process.pid)
            raise ProcessExitedException(
                "process %d terminated with exit code %d" % (index, process.exitcode), index, process.pid,
                process.exitcode)
    return None
