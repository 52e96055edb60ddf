// The module entry of a plug-in and the three functions through which it hands over to the
// plug-in's own code. The plug-in defines OnPluginStart, OnPluginEnd and OnPluginMessage.
#pragma once

#include <cstdint>

#include "host/sdk/host_api.h"

#define HOST_SDK_EXPORT __attribute__((visibility("default")))

// Entry codes and results: host_api.h (ENTRYMSG_*, ENTRYRESULT_*).
extern "C" HOST_SDK_EXPORT int32_t c4d_main(int32_t code, void* p1, void* p2, void* p3);

// The host's table as received at initialisation (null before), and the yield the host offers
// to spinning threads (a no-op before initialisation).
extern "C" HOST_SDK_EXPORT const HostApi* g_maxon;
extern "C" HOST_SDK_EXPORT void (*g_CpuYieldDelegate)();

using c4d_main_fn = int32_t (*)(int32_t, void*, void*, void*);

bool OnPluginStart();
void OnPluginEnd();
bool OnPluginMessage(int32_t id, void* data);
