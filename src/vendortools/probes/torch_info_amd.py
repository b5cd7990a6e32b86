# Three lines: PyTorch's version, its HIP version, its build configuration
# (first 400 characters, line feeds shown as " | ").
import torch
print(torch.__version__)
print(getattr(torch.version, "hip", None) or "")
print(torch.__config__.show()[:400].replace("\n", " | "))
