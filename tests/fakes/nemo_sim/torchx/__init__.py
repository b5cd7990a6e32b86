"""Simulated torchx: only the application states NeMo-Run reports (see ../README.md)."""
