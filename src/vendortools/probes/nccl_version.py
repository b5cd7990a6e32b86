# The agent runs this after lib_probe.py, as one program: candidates(), load(),
# ctypes and sys come from there.
try:
    import torch
    v = torch.cuda.nccl.version()
    if v:
        print(".".join(str(x) for x in (v if isinstance(v, tuple) else (v,))))
        sys.exit(0)
except Exception:
    pass
for name in candidates(["libnccl.so", "libnccl.so.2"], "nccl", "nccl", "libnccl.so*"):
    lib = load(name)
    if lib is None:
        continue
    v = ctypes.c_int(0)
    try:
        if lib.ncclGetVersion(ctypes.byref(v)) == 0 and v.value > 0:
            n = v.value
            if n >= 20000:
                print("%d.%d.%d" % (n // 10000, (n % 10000) // 100, n % 100))
            else:
                print("%d.%d.%d" % (n // 1000, (n % 1000) // 100, n % 100))
            sys.exit(0)
    except Exception:
        pass
