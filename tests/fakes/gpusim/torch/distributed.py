"""Simulated torch.distributed: one process per rank, collectives timed from the configured bus bandwidths.

There is no real rendezvous: every rank computes its own share of the time
from the configuration, so ranks never wait for each other.
"""

import os

import gpusim

from . import cuda

_group = None


class ReduceOp:
    SUM = "sum"
    AVG = "avg"
    MAX = "max"
    MIN = "min"


def is_available():
    return True


def is_initialized():
    return _group is not None


def is_nccl_available():
    return True


def init_process_group(backend=None, init_method=None, timeout=None, world_size=-1, rank=-1, store=None, **_):
    global _group
    machine = gpusim.machine()
    if _group is not None:
        raise RuntimeError("trying to initialize the default process group twice!")
    if machine.fault("collectives_fail"):
        raise RuntimeError("NCCL error: unhandled system error (simulated)")
    if init_method in (None, "env://"):
        for name in ("MASTER_ADDR", "MASTER_PORT"):
            if not os.environ.get(name):
                raise ValueError(f"Error initializing torch.distributed using env:// rendezvous: environment variable {name} expected, but not set")
        if world_size < 0:
            world_size = int(os.environ.get("WORLD_SIZE", "-1"))
        if rank < 0:
            rank = int(os.environ.get("RANK", "-1"))
    if world_size < 1 or not 0 <= rank < world_size:
        raise ValueError(f"invalid rank {rank} for world size {world_size}")
    _group = {"backend": backend, "rank": rank, "world_size": world_size}


def destroy_process_group(group=None):
    global _group
    _group = None


def _require():
    if _group is None:
        raise RuntimeError("Default process group has not been initialized, please make sure to call init_process_group.")
    return _group


def get_rank(group=None):
    return _require()["rank"]


def get_world_size(group=None):
    return _require()["world_size"]


def barrier(group=None, async_op=False, device_ids=None):
    _require()


def _collective(tensor, seconds):
    dev = tensor._device
    if dev is None:
        raise RuntimeError("NCCL collectives need CUDA tensors")
    dev.launch(cuda._current_stream_of(dev), seconds)


def all_reduce(tensor, op=ReduceOp.SUM, group=None, async_op=False):
    world = _require()["world_size"]
    collectives = gpusim.machine().config["collectives"]
    busbw = float(collectives["allreduce_busbw_gbs"]) * 1e9
    latency = float(collectives.get("allreduce_latency_us") or 0.0) * 1e-6
    _collective(tensor, latency + tensor.nbytes * 2 * (world - 1) / world / busbw if world > 1 else 0.0)


def broadcast(tensor, src=0, group=None, async_op=False):
    _require()
    collectives = gpusim.machine().config["collectives"]
    busbw = float(collectives["broadcast_busbw_gbs"]) * 1e9
    latency = float(collectives.get("broadcast_latency_us") or 0.0) * 1e-6
    _collective(tensor, latency + tensor.nbytes / busbw)
