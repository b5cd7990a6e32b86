# Shared by the library probes, which the agent appends to it: loads a library
# by its names, then by the matching files of the interpreter's own
# site-packages directory.
import ctypes, ctypes.util, glob, os, sys, sysconfig

def candidates(names, lookup, subdir, pattern):
    out = list(names)
    found = ctypes.util.find_library(lookup)
    if found:
        out.append(found)
    site = sysconfig.get_paths().get("purelib", "")
    out += sorted(glob.glob(os.path.join(site, "nvidia", subdir, "lib", pattern)))
    return out

def load(name):
    try:
        return ctypes.CDLL(name)
    except OSError:
        return None
