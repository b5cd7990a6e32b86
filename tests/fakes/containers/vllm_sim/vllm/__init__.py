"""Simulated vLLM for the inference tests' image (see ../README.md).

Importing it checks the image's switch for a broken build; `vllm serve` (the
package's command line, vllm/__main__.py) runs a small OpenAI-compatible
server of this project's own.
"""

import json
import os

__version__ = "0.10.1+sim"

CONFIG = "/etc/vllm-sim/config.json"


def config():
    try:
        with open(CONFIG) as f:
            return json.load(f)
    except OSError:
        return {}


if config().get("import_fails"):
    raise ImportError("simulated vLLM: cannot load the compiled kernels (vllm._C)")
