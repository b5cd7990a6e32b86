"""Simulated NeMo: see tests/fakes/nemo_sim/README.md."""

__version__ = "2.6.0+sim"
