# RCCL's version as PyTorch on ROCm reports it (through the nccl interface).
try:
    import torch
    v = torch.cuda.nccl.version()
    print(".".join(str(x) for x in (v if isinstance(v, tuple) else (v,))))
except Exception:
    pass
