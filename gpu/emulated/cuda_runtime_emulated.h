// A stand-in for the CUDA runtime calls of the GPU cloud library, so that the library's host
// side and its kernel build with the C++ compiler and run where there is no GPU. Device memory
// is host memory, a launch runs the kernel body for every block and thread of its grid in turn,
// and a test can make any call fail once with an error code of its choice, or put the device
// into a sticky fault (as a launch timeout or an illegal address does) that only a device
// reset clears, or give it a driver older than the runtime. Names, signatures and error
// behaviour follow the runtime's, so the library's code is the same in both builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#define HSC_EMULATED_API __attribute__((visibility("default")))

// The kernel qualifier has no meaning on the host.
#define __global__

enum cudaError : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInsufficientDriver = 35,
    cudaErrorDevicesUnavailable = 46,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999,
};
using cudaError_t = cudaError;

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct CUstream_st;
using cudaStream_t = CUstream_st*;

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
};

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    int major;
    int minor;
    int multiProcessorCount;
};

enum cudaDeviceAttr : int {
    cudaDevAttrMultiProcessorCount = 16,
};

// The runtime's own version, 1000 x major + 10 x minor: the CUDA 13 runtime the library links.
#define CUDART_VERSION 13000

// The kernel's built-in indices, set for each emulated thread before the body runs.
extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDriverGetVersion(int* driverVersion);
cudaError_t cudaRuntimeGetVersion(int* runtimeVersion);
cudaError_t cudaDeviceReset();
cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaGetLastError();
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
// The runtime's text for a code; null for a code it does not know.
const char* cudaGetErrorString(cudaError_t error);

template <class T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}

namespace cuda_emulated {

// The runtime calls a test can make fail.
enum class Call {
    kGetDeviceCount,
    kGetDeviceProperties,
    kMalloc,
    kLaunch,
    kSynchronize,
    kMemcpy,
    kReset,
};

// The call after `skip` further successful calls of that kind fails once with `error` and does
// nothing else (a failed launch runs no thread, a failed copy copies nothing).
HSC_EMULATED_API void FailCall(Call call, cudaError_t error, int skip = 0);
// The same, and the failure is sticky: from then on every call that needs the device's
// context (allocations, frees, launches, synchronisations, copies, cudaGetLastError) fails
// with `error` until a successful cudaDeviceReset, which also frees every allocation. Device
// queries (count, properties, attributes, versions) keep working.
HSC_EMULATED_API void FailCallSticky(Call call, cudaError_t error, int skip = 0);
// Devices the runtime counts (1 initially).
HSC_EMULATED_API void SetDeviceCount(int count);
// Multiprocessors of device 0 (28 initially, as on a mid-range card of compute capability
// 8.6); 0 or less makes the attribute query fail.
HSC_EMULATED_API void SetMultiprocessorCount(int count);
// The CUDA version the driver supports, as cudaDriverGetVersion gives it (CUDART_VERSION
// initially; 0: no driver installed). Below CUDART_VERSION every call that needs the driver
// fails with cudaErrorInsufficientDriver, as the real runtime does.
HSC_EMULATED_API void SetDriverVersion(int version);
// Name of the emulated device 0.
HSC_EMULATED_API const char* DeviceName();
// Host threads that run the blocks of a launch side by side, as a device runs them (1
// initially: one loop over the blocks on the launching thread).
HSC_EMULATED_API void SetLaunchThreads(int threads);

struct LaunchRecord {
    dim3 grid;
    dim3 block;
    size_t sharedMemBytes = 0;
    cudaStream_t stream = nullptr;
    std::vector<std::vector<unsigned char>> args;  // each argument's bytes, in order
    bool ran = false;                              // false when the launch was refused
};

struct Counters {
    int mallocCalls = 0;  // also the failed ones
    int freeCalls = 0;
    int launchCalls = 0;
    int synchronizeCalls = 0;
    int memcpyCalls = 0;
    int resetCalls = 0;
    int liveAllocations = 0;
    uint64_t liveBytes = 0;
    int maxConcurrentLaunches = 0;  // most kernels ever running at the same moment
    bool guardsIntact = true;       // no write past the end of any allocation seen so far
};

// Every launch since the last Reset.
HSC_EMULATED_API std::vector<LaunchRecord> Launches();
HSC_EMULATED_API Counters GetCounters();
// Forgets armed failures and a sticky fault, the launch log and the counters, and counts one
// device of 28 multiprocessors with a current driver and one launch thread again. Live
// allocations stay: they belong to the code that made them.
HSC_EMULATED_API void Reset();

namespace detail {

// Checks a launch as the runtime does and logs it; the result refuses it when not cudaSuccess.
cudaError_t BeginLaunch(dim3 grid, dim3 block, size_t sharedMemBytes, cudaStream_t stream,
                        void** args, const size_t* argSizes, size_t argCount);
// Runs body(context) once for every thread of the grid with the built-in indices set, block
// after block on each of the launch threads.
void RunGrid(dim3 grid, dim3 block, void (*body)(void*), void* context);
void EndLaunch();

template <class... P, size_t... I>
std::tuple<std::decay_t<P>...> CopyArguments(void** args, std::index_sequence<I...>) {
    return std::tuple<std::decay_t<P>...>(*static_cast<const std::decay_t<P>*>(args[I])...);
}

}  // namespace detail
}  // namespace cuda_emulated

// Launches kernel over grid x block threads with the arguments args points to. Runs to
// completion before it returns; the arguments are copied once at the launch, as the runtime
// does, and every thread receives that copy by value.
template <class... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                             size_t sharedMemBytes = 0, cudaStream_t stream = nullptr) {
    namespace detail = cuda_emulated::detail;
    constexpr size_t argSizes[] = {sizeof(std::decay_t<Params>)..., 0};
    const cudaError_t refused =
        detail::BeginLaunch(grid, block, sharedMemBytes, stream, args, argSizes, sizeof...(Params));
    if (refused != cudaSuccess) return refused;

    using Arguments = std::tuple<std::decay_t<Params>...>;
    struct Context {
        void (*kernel)(Params...);
        Arguments arguments;
    };
    Context context{kernel,
                    detail::CopyArguments<Params...>(args, std::index_sequence_for<Params...>{})};
    detail::RunGrid(
        grid, block,
        [](void* c) {
            Context& ctx = *static_cast<Context*>(c);
            std::apply(ctx.kernel, ctx.arguments);
        },
        &context);
    detail::EndLaunch();
    return cudaSuccess;
}
