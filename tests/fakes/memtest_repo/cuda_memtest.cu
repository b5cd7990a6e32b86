// A stand-in GPU memory tester built by the cuda_memtest installer in tests:
// a real CUDA program, small enough to compile quickly. It answers --version
// itself. Anything else needs a GPU: one pattern pass over a buffer. On a
// machine without one it hands its arguments to the tester named by
// CUDA_MEMTEST_SIMULATOR (the simulated host's), marking the hand-over in
// CUDA_MEMTEST_LAUNCHER, or fails.
#include <cuda_runtime.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__global__ void fillPattern(unsigned int* buf, unsigned int n, unsigned int pattern) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) buf[i] = pattern ^ i;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("cuda_memtest version 0.9.1-fixture\n");
      return 0;
    }
  }
  int devices = 0;
  cudaError_t err = cudaGetDeviceCount(&devices);
  if (err != cudaSuccess || devices == 0) {
    const char* sim = getenv("CUDA_MEMTEST_SIMULATOR");
    if (sim != NULL && sim[0] == '/') {
      setenv("CUDA_MEMTEST_LAUNCHER", "fixture-0.9.1", 1);
      argv[0] = (char*)sim;
      execv(sim, argv);
      perror("execv");
      return 127;
    }
    fprintf(stderr, "no CUDA device: %s\n", cudaGetErrorString(err));
    return 2;
  }
  const unsigned int n = 1u << 20;
  unsigned int* buf = NULL;
  if (cudaMalloc(&buf, n * sizeof(unsigned int)) != cudaSuccess) return 3;
  fillPattern<<<(n + 255) / 256, 256>>>(buf, n, 0xa5a5a5a5u);
  err = cudaDeviceSynchronize();
  cudaFree(buf);
  printf("Test0 finished: %s\n", cudaGetErrorString(err));
  return err == cudaSuccess ? 0 : 1;
}
