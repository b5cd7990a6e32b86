"""nvidia-ml-py stand-in: a driver whose newer CUDA-version call is missing."""


class NVMLError(Exception):
    pass


class NVMLError_FunctionNotFound(NVMLError):
    pass


def nvmlInit():
    pass


def nvmlShutdown():
    pass


def nvmlSystemGetCudaDriverVersion_v2():
    raise NVMLError_FunctionNotFound("Function Not Found")


def nvmlSystemGetCudaDriverVersion():
    return 12040
