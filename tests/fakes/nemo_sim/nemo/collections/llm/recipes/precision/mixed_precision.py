import types


def bf16_mixed():
    return types.SimpleNamespace(name="bf16-mixed")


def bf16_with_fp8_mixed():
    return types.SimpleNamespace(name="bf16-mixed+fp8")
