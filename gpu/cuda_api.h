// The CUDA runtime the library is built against: the real one under nvcc, the emulated one
// (device memory in host memory, launches run on the calling thread) in the C++ test build.
#pragma once

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#else
#include "gpu/emulated/cuda_runtime_emulated.h"
#endif
