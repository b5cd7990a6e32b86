# The driver's CUDA version through NVML ("12.4"); the newer call first.
import sys

def warn(e):
    sys.stderr.write("%s: %s\n" % (type(e).__name__, e))

import pynvml
pynvml.nvmlInit()
try:
    try:
        v = pynvml.nvmlSystemGetCudaDriverVersion_v2()
    except Exception as e:
        warn(e)
        v = pynvml.nvmlSystemGetCudaDriverVersion()
finally:
    try:
        pynvml.nvmlShutdown()
    except Exception as e:
        warn(e)
print("%d.%d" % (v // 1000, (v % 1000) // 10))
