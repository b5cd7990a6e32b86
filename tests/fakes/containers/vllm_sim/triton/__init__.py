"""Stand-in for triton in the inference tests' image: importable, nothing more."""

__version__ = "3.3.1+sim"
