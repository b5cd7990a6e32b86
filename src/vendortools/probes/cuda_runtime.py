# The agent runs this after lib_probe.py, as one program: candidates(), load(),
# ctypes and sys come from there.
def runtime(name):
    lib = load(name)
    if lib is None:
        return None
    v = ctypes.c_int(0)
    try:
        if lib.cudaRuntimeGetVersion(ctypes.byref(v)) == 0 and v.value > 0:
            return "%d.%d" % (v.value // 1000, (v.value % 1000) // 10)
    except Exception:
        return None
    return None

for name in candidates(["libcudart.so", "libcudart.so.12", "libcudart.so.11"], "cudart", "cuda_runtime", "libcudart.so*"):
    r = runtime(name)
    if r:
        print(r)
        sys.exit(0)
try:
    import torch
    if torch.version.cuda:
        print(torch.version.cuda)
except Exception:
    pass
