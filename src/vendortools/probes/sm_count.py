# Streaming multiprocessors of the first GPU, as PyTorch sees it.
import torch
if torch.cuda.is_available():
    print(torch.cuda.get_device_properties(0).multi_processor_count)
