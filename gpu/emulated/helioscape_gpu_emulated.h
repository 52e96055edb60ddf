// What the emulated build of the GPU library adds for tests: its process-wide state put back
// as a fresh load of the library has it (no device buffer, no failure text, the device reset
// unused and the device not given up). The device buffer is freed, so the emulated runtime
// must work (call cuda_emulated::Reset first after a sticky fault).
#pragma once

#include "gpu/emulated/cuda_runtime_emulated.h"

namespace hsc_emulated {

HSC_EMULATED_API void ForgetLibraryStateForTest();

}  // namespace hsc_emulated
