#!/usr/bin/python3
"""Generates test certificate chains with the openssl command-line tool.

Layout written to OUTDIR (EC P-256 keys):
  root.pem            trust anchor (self-signed CA)
  inter.pem           intermediate CA signed by root
  server.pem/.key     leaf for localhost and 127.0.0.1 + inter  (what a server presents)
  server_full.pem     leaf + inter + root
  expired.pem/.key    expired leaf + inter
  wronghost.pem/.key  leaf for wrong.example only + inter
  untrusted.pem/.key  leaf + intermediate of another, untrusted root
  manifest.json       paths and public-key pins (base64 SHA-256 of the DER SubjectPublicKeyInfo)

With --ca-dir the root and intermediate (and their keys) are kept there and
reused when present, so their pins stay stable across runs; leaves are always new.

Usage: certs.py OUTDIR [--ca-dir DIR]   (prints the manifest path)
"""

import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

OPENSSL = "openssl"


def _run(*args, stdin=None):
    return subprocess.run([OPENSSL, *args], input=stdin, check=True, capture_output=True).stdout


def _keygen(path):
    _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    os.chmod(path, 0o600)


def _ext_file(text):
    f = tempfile.NamedTemporaryFile("w", suffix=".ext", delete=False)
    f.write(text)
    f.close()
    return f.name


CA_EXT = """basicConstraints=critical,CA:TRUE{pathlen}
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
"""

LEAF_EXT = """basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
subjectAltName={san}
"""


def _make_root(d, name, cn):
    key, pem = os.path.join(d, name + ".key"), os.path.join(d, name + ".pem")
    _keygen(key)
    _run("req", "-x509", "-new", "-key", key, "-out", pem, "-subj", "/CN=" + cn, "-days", "3650",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-addext", "subjectKeyIdentifier=hash")
    return pem, key


def _sign(d, name, cn, ca_pem, ca_key, ext, days):
    key, pem, csr = (os.path.join(d, name + s) for s in (".key", ".crt", ".csr"))
    _keygen(key)
    _run("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + cn)
    extfile = _ext_file(ext)
    try:
        _run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
             "-out", pem, "-days", str(days), "-extfile", extfile, "-sha256")
    finally:
        os.unlink(extfile)
        os.unlink(csr)
    return pem, key


def _cat(out, *parts):
    with open(out, "w") as f:
        for p in parts:
            with open(p) as src:
                f.write(src.read())
    return out


def pin_of(pem_path):
    """Base64 SHA-256 of the DER SubjectPublicKeyInfo of the first certificate in pem_path."""
    pub = _run("x509", "-in", pem_path, "-pubkey", "-noout")
    der = _run("pkey", "-pubin", "-outform", "DER", stdin=pub)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def _ca_pair(ca_dir):
    root_pem, root_key = os.path.join(ca_dir, "root.pem"), os.path.join(ca_dir, "root.key")
    inter_pem, inter_key = os.path.join(ca_dir, "inter.pem"), os.path.join(ca_dir, "inter.key")
    if not all(os.path.exists(p) for p in (root_pem, root_key, inter_pem, inter_key)):
        os.makedirs(ca_dir, exist_ok=True)
        root_pem, root_key = _make_root(ca_dir, "root", "Agent Test Root")
        ipem, inter_key = _sign(ca_dir, "inter", "Agent Test Intermediate", root_pem, root_key,
                                CA_EXT.format(pathlen=",pathlen:0"), 3650)
        os.replace(ipem, inter_pem)
    return root_pem, root_key, inter_pem, inter_key


def make_chain(out, ca_dir=None):
    os.makedirs(out, exist_ok=True)
    root_pem, root_key, inter_pem, inter_key = _ca_pair(ca_dir or out)
    if ca_dir and os.path.abspath(ca_dir) != os.path.abspath(out):
        _cat(os.path.join(out, "root.pem"), root_pem)
        _cat(os.path.join(out, "inter.pem"), inter_pem)
        root_pem, inter_pem = os.path.join(out, "root.pem"), os.path.join(out, "inter.pem")

    good_san = "DNS:localhost,IP:127.0.0.1"
    leaf, leaf_key = _sign(out, "server", "localhost", inter_pem, inter_key, LEAF_EXT.format(san=good_san), 30)
    expired, expired_key = _sign(out, "expired", "localhost", inter_pem, inter_key,
                                 LEAF_EXT.format(san=good_san), -1)
    wrong, wrong_key = _sign(out, "wronghost", "wrong.example", inter_pem, inter_key,
                             LEAF_EXT.format(san="DNS:wrong.example"), 30)

    other = os.path.join(out, "other")
    os.makedirs(other, exist_ok=True)
    oroot, oroot_key = _make_root(other, "root", "Untrusted Root")
    ointer, ointer_key = _sign(other, "inter", "Untrusted Intermediate", oroot, oroot_key,
                               CA_EXT.format(pathlen=",pathlen:0"), 3650)
    uleaf, uleaf_key = _sign(out, "untrusted", "localhost", ointer, ointer_key, LEAF_EXT.format(san=good_san), 30)

    m = {
        "root": root_pem,
        "inter": inter_pem,
        "server": _cat(os.path.join(out, "server.pem"), leaf, inter_pem),
        "server_key": leaf_key,
        "server_full": _cat(os.path.join(out, "server_full.pem"), leaf, inter_pem, root_pem),
        "server_full_key": leaf_key,
        "expired": _cat(os.path.join(out, "expired.pem"), expired, inter_pem),
        "expired_key": expired_key,
        "wronghost": _cat(os.path.join(out, "wronghost.pem"), wrong, inter_pem),
        "wronghost_key": wrong_key,
        "untrusted": _cat(os.path.join(out, "untrusted.pem"), uleaf, ointer),
        "untrusted_key": uleaf_key,
        "untrusted_root": oroot,
        "pins": {
            "root": pin_of(root_pem),
            "inter": pin_of(inter_pem),
            "leaf": pin_of(leaf),
            "untrusted_root": pin_of(oroot),
        },
    }
    path = os.path.join(out, "manifest.json")
    with open(path, "w") as f:
        json.dump(m, f, indent=2)
    return m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--ca-dir")
    a = ap.parse_args()
    make_chain(a.out, a.ca_dir)
    print(os.path.join(a.out, "manifest.json"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
