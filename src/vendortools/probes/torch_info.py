# Three lines: PyTorch's version, its CUDA version, its build configuration
# (first 400 characters, line feeds shown as " | ").
import torch
print(torch.__version__)
print(torch.version.cuda or "")
print(torch.__config__.show()[:400].replace("\n", " | "))
