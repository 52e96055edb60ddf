// The GPU cloud library built with the C++ compiler against the emulated runtime: the same host
// side and the same kernel source as the real library, for tests on machines without a GPU.
#include "gpu/helioscape_gpu.cu"
