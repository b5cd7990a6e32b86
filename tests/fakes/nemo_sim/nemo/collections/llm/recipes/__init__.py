from nemo.collections.llm.recipes import precision  # noqa: F401
from nemo.collections.llm.recipes._models import llama3_8b, llama3_70b, llama31_405b  # noqa: F401
