from nemo.collections.llm import recipes  # noqa: F401
from nemo.collections.llm._sim import import_ckpt  # noqa: F401
