# The CUTLASS version in PyTorch's build configuration.
import re
import torch
m = re.search(r"cutlass[/ ]+([\d.]+)", torch.__config__.show(), re.IGNORECASE)
if m:
    print(m.group(1))
