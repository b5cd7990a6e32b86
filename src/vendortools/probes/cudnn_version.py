# The agent runs this after lib_probe.py, as one program: candidates(), load(),
# ctypes and sys come from there.
def show(v):
    # cuDNN 9 on: major*10000 + minor*100 + patch (90100 is 9.1.0);
    # before it: major*1000 + minor*100 + patch (8902 is 8.9.2).
    if v >= 10000:
        print("%d.%d.%d" % (v // 10000, (v % 10000) // 100, v % 100))
    else:
        print("%d.%d.%d" % (v // 1000, (v % 1000) // 100, v % 100))

try:
    import torch
    v = torch.backends.cudnn.version()
    if v:
        show(v)
        sys.exit(0)
except Exception:
    pass
for name in candidates(["libcudnn.so", "libcudnn.so.9", "libcudnn.so.8"], "cudnn", "cudnn", "libcudnn.so*"):
    lib = load(name)
    if lib is None:
        continue
    try:
        lib.cudnnGetVersion.restype = ctypes.c_size_t
        v = lib.cudnnGetVersion()
        if v:
            show(v)
            sys.exit(0)
    except Exception:
        pass
