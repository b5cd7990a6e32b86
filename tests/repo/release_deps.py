#!/usr/bin/env python3
"""What a release executable needs from the machine it is copied to.

    release_deps.py check EXECUTABLE...   fails unless every EXECUTABLE runs on every target
    release_deps.py planted CC         the check itself, on small programs CC links

The targets are current GPU servers: Ubuntu 22.04 and 24.04, Debian 12 and
RHEL 9 derivatives. Every one of them has glibc 2.34 or newer (RHEL 9 has
2.34), GCC 11's libgcc_s or newer, OpenSSL 3.0 and the OpenSSL flavour of
libcurl 4 (RHEL 9: 7.76.1, without symbol versions). Anything else a release executable needs (libfmt, libre2, libuuid,
libstdc++) must be linked into it, and it may use no glibc symbol version newer
than 2.34. readelf (binutils) reads the dynamic section and the version needs.
"""
import os
import re
import subprocess
import sys
import tempfile

# Shared libraries a release executable may name, and for each the symbol
# versions it may need: (version prefix, highest version) pairs.
GLIBC = (("GLIBC_", (2, 34)),)
ALLOWED = {
    "libc.so.6": GLIBC,
    "libm.so.6": GLIBC,
    "libpthread.so.0": GLIBC,
    "libdl.so.2": GLIBC,
    "librt.so.1": GLIBC,
    "ld-linux-x86-64.so.2": GLIBC,
    # RHEL 9's libgcc_s is GCC 11's, whose newest x86-64 version is GCC_7.0.0.
    "libgcc_s.so.1": (("GCC_", (7, 0, 0)),),
    # None: Red Hat's libcurl has no symbol versions, and a versioned reference
    # makes the loader there complain at every start (cmake/deps.cmake).
    "libcurl.so.4": (),
    "libssl.so.3": (("OPENSSL_", (3, 0, 0)),),
    "libcrypto.so.3": (("OPENSSL_", (3, 0, 0)),),
}


# libcurl carries one symbol version (CURL_OPENSSL_4) for every release, so a
# function newer than the oldest target's libcurl (RHEL 9: 7.76.1) shows only
# by name. These are the functions added since, with the release each came
# with (the AVAILABILITY section of each function's manual page on curl.se).
OLDEST_CURL = (7, 76, 1)
CURL_FUNCTIONS_SINCE = {
    "curl_url_strerror": (7, 80, 0),
    "curl_easy_header": (7, 83, 0),
    "curl_easy_nextheader": (7, 83, 0),
    "curl_ws_recv": (7, 86, 0),
    "curl_ws_send": (7, 86, 0),
    "curl_ws_meta": (7, 86, 0),
}


def readelf(*args):
    r = subprocess.run(["readelf", "--wide", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"readelf {' '.join(args)} failed: {r.stderr.strip()}")
    return r.stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("--dynamic", path))


def version_needs(path):
    """{library: [version names]} from the .gnu.version_r section."""
    needs, current = {}, None
    for line in readelf("--version-info", path).splitlines():
        m = re.search(r"File: (\S+)\s+Cnt:", line)
        if m:
            current = needs.setdefault(m.group(1), [])
            continue
        m = re.search(r"Name: (\S+)\s+Flags:", line)
        if m and current is not None:
            current.append(m.group(1))
    return needs


def symbols_of(path, version):
    """The undefined dynamic symbols bound to one version, for the message."""
    out = readelf("--dyn-syms", path)
    return sorted(set(re.findall(r"UND (\S+)@" + re.escape(version) + r"\b", out)))


def undefined_symbols(path):
    return set(re.findall(r"UND (\w+)(?:@\S+)?", readelf("--dyn-syms", path)))


def parse_version(text):
    return tuple(int(p) for p in text.split("."))


def problems(path):
    found = []
    libs = needed(path)
    if not libs:
        found.append("no NEEDED entries: not a dynamically linked executable")
    for lib in libs:
        if lib not in ALLOWED:
            found.append(f"needs {lib}, which the target systems may lack: link it statically")
    for lib, versions in version_needs(path).items():
        rules = ALLOWED.get(lib)
        if rules is None:
            continue  # already reported as a NEEDED entry
        for v in versions:
            ok = False
            for prefix, highest in rules:
                rest = v[len(prefix):] if v.startswith(prefix) else None
                if rest is not None and re.fullmatch(r"[0-9]+(\.[0-9]+)*", rest) and parse_version(rest) <= highest:
                    ok = True
            if not ok:
                syms = ", ".join(symbols_of(path, v)) or "?"
                if not rules:
                    found.append(f"needs {lib} version {v} (for {syms}); some targets' {lib} has no symbol "
                                 f"versions: link against an unversioned one")
                    continue
                allowed = ", ".join(f"{p}{'.'.join(map(str, h))}" for p, h in rules)
                found.append(f"needs {lib} version {v} (for {syms}); the newest the targets have is {allowed}")
    if "libcurl.so.4" in libs:
        for sym in sorted(undefined_symbols(path)):
            since = CURL_FUNCTIONS_SINCE.get(sym)
            if since and since > OLDEST_CURL:
                found.append(f"calls {sym}, which came with libcurl {'.'.join(map(str, since))}; the oldest target has "
                             f"{'.'.join(map(str, OLDEST_CURL))} (look it up at run time instead)")
    return found


def check(path):
    if not os.path.isfile(path):
        print(f"{path}: no such file")
        return 1
    found = problems(path)
    for p in found:
        print(f"{path}: {p}")
    if found:
        return 1
    print(f"{path}: needs only {', '.join(needed(path))}, within the targets' symbol versions")
    return 0


COMPAT_ARC4RANDOM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "compat",
                                 "arc4random.c")

# The check, on programs linked here with the flaws a release could regress to;
# those it passes also run, and must exit 0.
PLANTED = [
    # (name, C source, extra link arguments, expected problem or None)
    ("libc only", "int main(void) { return 0; }", [], None),
    ("an extra shared library", "int main(void) { return 0; }", ["-Wl,--no-as-needed", "-lfmt"],
     "needs libfmt.so.9, which the target systems may lack"),
    ("a glibc 2.36 symbol", "#include <stdlib.h>\nint main(void) { return (int)(arc4random() & 1); }", [],
     "needs libc.so.6 version GLIBC_2.36 (for arc4random)"),
    # The release's stand-in for glibc 2.36's arc4random takes its place, and gives
    # values whose every bit takes both values over a thousand calls.
    ("arc4random from the release's stand-in",
     "#include <stdint.h>\n#include <stdlib.h>\n"
     "int main(void) { uint32_t all = 0xffffffffu, any = 0; for (int i = 0; i < 1000; ++i) {"
     " uint32_t v = arc4random(); all &= v; any |= v; } return !(all == 0 && any == 0xffffffffu); }",
     [COMPAT_ARC4RANDOM], None),
    ("libcurl's versioned symbols", "#include <curl/curl.h>\nint main(void) { return curl_url() == 0; }",
     ["-lcurl"], "needs libcurl.so.4 version CURL_OPENSSL_4 (for curl_url)"),
    ("a libcurl 7.80 function", "#include <curl/curl.h>\nint main(void) { return curl_url_strerror(CURLUE_OK) == 0; }",
     ["-lcurl"], "calls curl_url_strerror, which came with libcurl 7.80.0"),
]


def planted(cc):
    failures = 0
    with tempfile.TemporaryDirectory(prefix="release-deps-") as tmp:
        src = os.path.join(tmp, "p.c")
        for name, code, extra, expected in PLANTED:
            with open(src, "w") as f:
                f.write(code + "\n")
            exe = os.path.join(tmp, "p")
            r = subprocess.run([cc, "-o", exe, src, *extra], capture_output=True, text=True)
            if r.returncode != 0:
                print(f"{name}: could not link the planted program: {r.stderr.strip()}")
                failures += 1
                continue
            found = problems(exe)
            if expected is None and found:
                print(f"{name}: the check refused a program it should pass: {found}")
                failures += 1
            elif expected is not None and not any(expected in p for p in found):
                print(f"{name}: the check did not report {expected!r}; it reported {found}")
                failures += 1
            elif expected is None and subprocess.run([exe]).returncode != 0:
                print(f"{name}: the planted program failed when run")
                failures += 1
            else:
                print(f"{name}: {'passed' if expected is None else 'refused'} as it should")
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        return max(check(path) for path in argv[2:])
    if len(argv) == 3 and argv[1] == "planted":
        return planted(argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
