// Marks code that compiles both for the CPU and, under nvcc, for the GPU: the noise, cloud
// density, shafts and sample shading are written once in headers and shared with the kernel.
#pragma once

#if defined(__CUDACC__)
#define HELIO_HD __host__ __device__
#define HELIO_HD_INLINE __host__ __device__ __forceinline__
#else
#define HELIO_HD
#define HELIO_HD_INLINE inline
#endif
