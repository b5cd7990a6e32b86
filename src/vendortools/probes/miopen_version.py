# MIOpen's version as PyTorch on ROCm reports it (through the cudnn interface).
import torch
v = torch.backends.cudnn.version()
if v:
    print("%d.%d.%d" % (v // 1000000, (v % 1000000) // 1000, v % 1000))
