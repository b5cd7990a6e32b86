# Frees what the CUDA runtime of this process still caches, after a memory test.
import gc
try:
    import torch
    if torch.cuda.is_available():
        torch.cuda.set_device(0)
        torch.cuda.synchronize()
        torch.cuda.empty_cache()
        if hasattr(torch.cuda, "ipc_collect"):
            torch.cuda.ipc_collect()
except ImportError:
    pass
gc.collect()
print("cuda_cleanup_done")
