# Allocates and frees device memory in random sizes, to churn the allocator before a
# memory test. The agent fills in __SEED__, __OPS__ and __TOTAL_MB__ before running it.
import gc
import random
import sys

import torch

rng = random.Random(__SEED__)
ops = __OPS__
total_mb = __TOTAL_MB__
if not torch.cuda.is_available():
    sys.exit(3)
torch.cuda.set_device(0)
largest = max(64, min(total_mb // 8, 2048))
held = []
failures = 0
for _ in range(ops):
    size_mb = rng.randint(64, largest)
    try:
        held.append(torch.empty(size_mb * 1024 * 1024, dtype=torch.uint8, device="cuda"))
    except RuntimeError:
        failures += 1
    if held and (rng.random() < 0.65 or len(held) > 8):
        pick = rng.randrange(len(held))
        held[pick], held[-1] = held[-1], held[pick]
        held.pop()
    if rng.random() < 0.25:
        torch.cuda.synchronize()
held.clear()
gc.collect()
torch.cuda.empty_cache()
torch.cuda.synchronize()
sys.exit(4 if failures else 0)
