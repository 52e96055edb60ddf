// The C interface of the GPU cloud library: four functions that the plug-in looks up by name
// after loading the library at run time. Success is 1, failure 0; nothing is thrown across it.
#pragma once

#include <stdint.h>

struct HSCloudParams;

#if defined(_WIN32)
#if defined(HSC_BUILDING_LIBRARY)
#define HSC_EXPORT __declspec(dllexport)
#else
#define HSC_EXPORT __declspec(dllimport)
#endif
#else
#define HSC_EXPORT __attribute__((visibility("default")))
#endif

// The interface version; a caller refuses a library that reports another.
#define HSC_API_VERSION 11

#ifdef __cplusplus
extern "C" {
#endif

HSC_EXPORT int32_t hscApiVersion(void);

// 1 when CUDA device 0 is usable, its name written into nameBuffer (cut to fit, zero-
// terminated). 0 without a device or driver ("no CUDA device" written), when the runtime cannot
// use the device (its reason written: a driver older than the runtime with both versions, a
// busy device, unreadable properties), or after a render gave the device up (that render's
// failure text written). A null buffer or a size of 0 or less is never written.
HSC_EXPORT int32_t hscDeviceInfo(char* nameBuffer, int32_t nameBufferSize);

// The text of the last failed render, "" after a successful one. Read it right after the
// failure, before another render starts.
HSC_EXPORT const char* hscLastError(void);

// Renders the cloud buffer of params (width x height texels of five floats) into cloudBuffer
// (host memory). 1 when every texel is written; 0 on failure, when nothing is guaranteed about
// the buffer's content. After a fault that leaves the device unusable the library resets the
// device once; when that fails, or the device faults so again, it gives the device up: this and
// every later call fail at once, and hscDeviceInfo reports no usable device.
HSC_EXPORT int32_t hscRenderClouds(const struct HSCloudParams* params, float* cloudBuffer);

#ifdef __cplusplus
}
#endif
