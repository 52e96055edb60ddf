// The GPU cloud library built with the C++ compiler against the emulated runtime: the same host
// side and the same kernel source as the real library, for tests on machines without a GPU.
#include "gpu/helioscape_gpu.cu"

#include "gpu/emulated/helioscape_gpu_emulated.h"

namespace hsc_emulated {

void ForgetLibraryStateForTest() {
    std::lock_guard<std::mutex> lock(renderMutex);
    if (deviceBuffer != nullptr) (void)cudaFree(deviceBuffer);
    deviceBuffer = nullptr;
    deviceCapacity = 0;
    lastErrorText[0] = '\0';
    deviceResetUsed = false;
    givenUpText[0] = '\0';
    deviceGivenUp.store(false, std::memory_order_release);
}

}  // namespace hsc_emulated
