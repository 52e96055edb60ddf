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

// A function whose body must be inlined into its caller: a loop body whose visitor or lane
// loops are optimised only in place.
#if defined(__GNUC__)
#define HELIO_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define HELIO_ALWAYS_INLINE inline
#endif

#if defined(__CUDACC__)
#define HELIO_HD_ALWAYS_INLINE __host__ __device__ __forceinline__
#else
#define HELIO_HD_ALWAYS_INLINE HELIO_ALWAYS_INLINE
#endif
