"""Application states as torchx defines them (torchx/specs/api.py, `AppState`).

An int enum whose text is its name: str(AppState.FAILED) == "FAILED", while
AppState.FAILED == "FAILED" is False.
"""

from enum import Enum


class AppState(int, Enum):
    UNSUBMITTED = 0
    SUBMITTED = 1
    PENDING = 2
    RUNNING = 3
    SUCCEEDED = 4
    FAILED = 5
    CANCELLED = 6
    UNKNOWN = 7

    def __str__(self) -> str:
        return self.name

    def __repr__(self) -> str:
        return f"{self.name} ({self.value})"
