from torchx.specs.api import AppState  # noqa: F401
