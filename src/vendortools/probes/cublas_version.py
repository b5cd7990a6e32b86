# The agent runs this after lib_probe.py, as one program: candidates(), load(),
# ctypes and sys come from there.
for name in candidates(["libcublas.so", "libcublas.so.12", "libcublas.so.11"], "cublas", "cublas", "libcublas.so*"):
    lib = load(name)
    if lib is None:
        continue
    v = ctypes.c_int(0)
    try:
        if lib.cublasGetVersion_v2(None, ctypes.byref(v)) == 0 and v.value > 0:
            n = v.value
            print("%d.%d.%d" % (n // 10000, (n % 10000) // 100, n % 100))
            sys.exit(0)
    except Exception:
        pass
