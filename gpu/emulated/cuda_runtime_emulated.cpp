// The emulated CUDA runtime: one device whose memory is host memory with guard bytes behind
// every allocation, launches that run to completion before they return, and failures armed by
// a test: once, sticky until a device reset, or a driver too old for the runtime.
#include "gpu/emulated/cuda_runtime_emulated.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// Each thread that runs blocks has its own copy of these four, so a kernel body reads the indices
// that RunGrid set on the thread calling it.
thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace cuda_emulated {
namespace {

// cudaMalloc refuses any request larger than this minus the bytes still live, and
// cudaGetDeviceProperties reports it as total memory.
constexpr uint64_t kDeviceMemoryBytes = uint64_t{1} << 30;  // memory of the emulated device
// Written after the requested bytes of each allocation; cudaFree, cudaDeviceReset and GetCounters
// check them, and one changed byte turns guardsIntact false.
constexpr size_t kGuardBytes = 64;                          // checked bytes behind every allocation
constexpr unsigned char kGuardByte = 0xA5;
// Fresh device memory holds NaNs, as a stand-in for the garbage of real device memory, so that
// reading a texel before it is stored shows in the result.
constexpr unsigned char kFreshByte = 0xFF;
// Limits that BeginLaunch checks each launch against before it will run.
constexpr uint64_t kMaxGridX = 2147483647u;
constexpr unsigned int kMaxGridYZ = 65535;
constexpr unsigned int kMaxBlockXY = 1024;
constexpr unsigned int kMaxBlockZ = 64;
constexpr uint64_t kMaxThreadsPerBlock = 1024;
constexpr size_t kMaxSharedMemBytes = 48 * 1024;
constexpr char kDeviceName[] = "Helioscape emulated CUDA device";
// Upper bound for SetLaunchThreads; Reset restores one thread and kDefaultMultiprocessors.
constexpr int kMaxLaunchThreads = 64;
constexpr int kDefaultMultiprocessors = 28;

// A failure a test arms for one kind of call: the first `skip` calls of that kind still succeed.
// With skip 2, the third call fails, and the failure then disarms itself.
struct ArmedFailure {
    bool armed = false;
    bool sticky = false;
    cudaError_t error = cudaSuccess;
    int skip = 0;
};

// failures is indexed by a Call cast to int, so every Call passed in must cast to a value below
// this.
constexpr int kCallKinds = 7;

// A single process-wide instance; every entry point except cudaRuntimeGetVersion, and the
// thread-local lastError, goes through its mutex.
struct State {
    std::mutex mutex;
    ArmedFailure failures[kCallKinds];
    cudaError_t stickyError = cudaSuccess;  // the device's context is lost while not cudaSuccess
    int deviceCount = 1;
    int multiprocessors = kDefaultMultiprocessors;
    int driverVersion = CUDART_VERSION;
    int launchThreads = 1;
    // Ordered by base address so that FindRange can find the allocation around a pointer with
    // upper_bound.
    std::map<const unsigned char*, size_t> allocations;  // base -> requested bytes
    std::vector<LaunchRecord> launches;
    Counters counters;
    // Raised by a successful BeginLaunch and lowered by EndLaunch; its peak is kept in
    // maxConcurrentLaunches.
    int runningLaunches = 0;
};

State& GetState() {
    static State state;
    return state;
}

// Per calling thread: a thread sees only the errors of its own calls, and cudaGetLastError clears
// only its own.
thread_local cudaError_t lastError = cudaSuccess;

// Every failing call leaves its code for cudaGetLastError, as the runtime does.
cudaError_t Fail(cudaError_t error) {
    lastError = error;
    return error;
}

// Why a call that needs the driver and the device's context cannot run: a driver older than
// the runtime, or a sticky fault; cudaSuccess when it can.
cudaError_t ContextError(const State& state) {
    if (state.driverVersion < CUDART_VERSION) return cudaErrorInsufficientDriver;
    return state.stickyError;
}

// Consumes an armed failure of the call; a sticky one becomes the device's fault. The caller
// holds the state's mutex.
cudaError_t TakeArmedFailure(State& state, Call call) {
    ArmedFailure& f = state.failures[static_cast<int>(call)];
    // Unarmed calls and calls still within the skip count pass untouched.
    if (!f.armed) return cudaSuccess;
    if (f.skip > 0) {
        --f.skip;
        return cudaSuccess;
    }
    f.armed = false;
    // From here on, every call that goes through ContextError fails with this code until
    // cudaDeviceReset clears it.
    if (f.sticky) state.stickyError = f.error;
    return f.error;
}

// What a call that needs the context fails with, the armed failures of `call` included.
cudaError_t ContextCallError(State& state, Call call) {
    // The context is checked first: while it is lost, an armed failure is neither returned nor
    // consumed and stays armed for later.
    const cudaError_t context = ContextError(state);
    if (context != cudaSuccess) return context;
    return TakeArmedFailure(state, call);
}

// `size` is the requested size from allocations; the guard starts right after it.
bool GuardIntact(const unsigned char* base, size_t size) {
    for (size_t i = 0; i < kGuardBytes; ++i) {
        if (base[size + i] != kGuardByte) return false;
    }
    return true;
}

// The live allocation holding [p, p + count), or end().
std::map<const unsigned char*, size_t>::const_iterator FindRange(const State& state,
                                                                 const unsigned char* p,
                                                                 size_t count) {
    // upper_bound yields the first base above p, so the allocation just before it is the only one
    // that can hold p. A p below every base gives begin() and no match.
    auto it = state.allocations.upper_bound(p);
    if (it == state.allocations.begin()) return state.allocations.end();
    --it;
    const size_t offset = static_cast<size_t>(p - it->first);
    // The offset is checked before the subtraction so that the unsigned difference cannot wrap.
    // Example: base B, 100 bytes, p = B+40: count 60 fits, but count 61 gives end().
    if (offset > it->second || count > it->second - offset) return state.allocations.end();
    return it;
}

}  // namespace

void FailCall(Call call, cudaError_t error, int skip) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Arming again replaces whatever was armed for that call; a negative skip counts as zero.
    state.failures[static_cast<int>(call)] = ArmedFailure{true, false, error, std::max(0, skip)};
}

void FailCallSticky(Call call, cudaError_t error, int skip) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failures[static_cast<int>(call)] = ArmedFailure{true, true, error, std::max(0, skip)};
}

void SetDeviceCount(int count) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.deviceCount = count;
}

void SetMultiprocessorCount(int count) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.multiprocessors = count;
}

void SetDriverVersion(int version) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.driverVersion = version;
}

const char* DeviceName() {
    return kDeviceName;
}

void SetLaunchThreads(int threads) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.launchThreads = std::clamp(threads, 1, kMaxLaunchThreads);
}

std::vector<LaunchRecord> Launches() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.launches;
}

Counters GetCounters() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Guards of live allocations are rechecked here, so an overrun shows before the memory is
    // freed. Once false, guardsIntact stays false until Reset.
    for (const auto& [base, size] : state.allocations) {
        if (!GuardIntact(base, size)) state.counters.guardsIntact = false;
    }
    Counters c = state.counters;
    // Live counts come from the allocation map on each call rather than being kept in the
    // counters.
    c.liveAllocations = static_cast<int>(state.allocations.size());
    c.liveBytes = 0;
    for (const auto& a : state.allocations) c.liveBytes += a.second;
    return c;
}

// Allocations stay live and runningLaunches is kept; only cudaDeviceReset frees device memory.
void Reset() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (ArmedFailure& f : state.failures) f = ArmedFailure{};
    state.stickyError = cudaSuccess;
    state.deviceCount = 1;
    state.multiprocessors = kDefaultMultiprocessors;
    state.driverVersion = CUDART_VERSION;
    state.launchThreads = 1;
    state.launches.clear();
    state.counters = Counters{};
}

namespace detail {

// Every attempt is recorded, failed ones with ran false. The argument bytes are copied so that the
// record outlives the caller's arguments. A successful call counts as running until EndLaunch.
cudaError_t BeginLaunch(dim3 grid, dim3 block, size_t sharedMemBytes, cudaStream_t stream,
                        void** args, const size_t* argSizes, size_t argCount) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counters.launchCalls;
    LaunchRecord record;
    record.grid = grid;
    record.block = block;
    record.sharedMemBytes = sharedMemBytes;
    record.stream = stream;
    if (args != nullptr) {
        for (size_t i = 0; i < argCount; ++i) {
            const auto* bytes = static_cast<const unsigned char*>(args[i]);
            record.args.emplace_back(bytes, bytes + argSizes[i]);
        }
    }

    // Context loss and armed failures take precedence over configuration checks, and those over a
    // null argument list.
    cudaError_t error = ContextCallError(state, Call::kLaunch);
    const uint64_t threads = uint64_t{block.x} * block.y * block.z;
    // The per-dimension limits are not enough on their own: a 32 x 32 x 2 block has 2048 threads
    // and fails the total check.
    if (error == cudaSuccess &&
        (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > kMaxGridX || grid.y > kMaxGridYZ ||
         grid.z > kMaxGridYZ || block.x == 0 || block.y == 0 || block.z == 0 ||
         block.x > kMaxBlockXY || block.y > kMaxBlockXY || block.z > kMaxBlockZ ||
         threads > kMaxThreadsPerBlock || sharedMemBytes > kMaxSharedMemBytes)) {
        error = cudaErrorInvalidConfiguration;
    }
    if (error == cudaSuccess && argCount > 0 && args == nullptr) error = cudaErrorInvalidValue;
    record.ran = error == cudaSuccess;
    state.launches.push_back(std::move(record));
    if (error != cudaSuccess) return Fail(error);
    ++state.runningLaunches;
    state.counters.maxConcurrentLaunches =
        std::max(state.counters.maxConcurrentLaunches, state.runningLaunches);
    return cudaSuccess;
}

// launchThreads is read under the lock, and blocks then run without it. Blocks are handed out
// through an atomic counter, so each block runs exactly once on whichever thread takes its index.
void RunGrid(dim3 grid, dim3 block, void (*body)(void*), void* context) {
    int threads = 1;
    {
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        threads = state.launchThreads;
    }
    const uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z;
    std::atomic<uint64_t> nextBlock{0};
    const auto runBlocks = [&] {
        // Set on each thread, since these are thread-local and a helper starts with defaults.
        gridDim = grid;
        blockDim = block;
        for (uint64_t b = nextBlock++; b < blocks; b = nextBlock++) {
            // The linear block index is split x-fastest: in a 4 x 3 x 1 grid, b = 7 gives (3, 1,
            // 0). Threads of a block run one after another in x, then y, then z order.
            blockIdx = uint3{static_cast<unsigned int>(b % grid.x),
                             static_cast<unsigned int>(b / grid.x % grid.y),
                             static_cast<unsigned int>(b / grid.x / grid.y)};
            for (unsigned int tz = 0; tz < block.z; ++tz) {
                for (unsigned int ty = 0; ty < block.y; ++ty) {
                    for (unsigned int tx = 0; tx < block.x; ++tx) {
                        threadIdx = uint3{tx, ty, tz};
                        body(context);
                    }
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    // Up to threads - 1 helpers, but never more than there are blocks besides the caller's first.
    // With 8 threads and 3 blocks, 2 helpers start; with 0 blocks, none do.
    const uint64_t helperCount =
        std::min<uint64_t>(static_cast<uint64_t>(threads - 1), blocks > 0 ? blocks - 1 : 0);
    for (uint64_t i = 0; i < helperCount; ++i) helpers.emplace_back(runBlocks);
    // The calling thread takes blocks too, and the joins ensure the whole grid is done before
    // RunGrid returns.
    runBlocks();
    for (std::thread& t : helpers) t.join();
}

void EndLaunch() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.runningLaunches;
}

}  // namespace detail
}  // namespace cuda_emulated

using cuda_emulated::Call;
using cuda_emulated::GetState;

// Only the driver version and armed failures are checked here, not a sticky fault; *count is
// zeroed first so that a failed call leaves 0.
cudaError_t cudaGetDeviceCount(int* count) {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (count == nullptr) return cuda_emulated::Fail(cudaErrorInvalidValue);
    *count = 0;
    if (state.driverVersion < CUDART_VERSION) {
        return cuda_emulated::Fail(cudaErrorInsufficientDriver);
    }
    const cudaError_t error = TakeArmedFailure(state, Call::kGetDeviceCount);
    if (error != cudaSuccess) return cuda_emulated::Fail(error);
    if (state.deviceCount <= 0) return cuda_emulated::Fail(cudaErrorNoDevice);
    *count = state.deviceCount;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (prop == nullptr) return cuda_emulated::Fail(cudaErrorInvalidValue);
    if (state.driverVersion < CUDART_VERSION) {
        return cuda_emulated::Fail(cudaErrorInsufficientDriver);
    }
    const cudaError_t error = TakeArmedFailure(state, Call::kGetDeviceProperties);
    if (error != cudaSuccess) return cuda_emulated::Fail(error);
    if (device < 0 || device >= state.deviceCount) {
        return cuda_emulated::Fail(cudaErrorInvalidDevice);
    }
    *prop = cudaDeviceProp{};
    // sizeof includes the terminating zero, so the name is copied terminated.
    std::memcpy(prop->name, cuda_emulated::kDeviceName, sizeof cuda_emulated::kDeviceName);
    prop->totalGlobalMem = cuda_emulated::kDeviceMemoryBytes;
    prop->major = 8;
    prop->minor = 6;
    // A count set to zero or below is reported as 0, whereas cudaDeviceGetAttribute fails on it.
    prop->multiProcessorCount = state.multiprocessors > 0 ? state.multiprocessors : 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (value == nullptr) return cuda_emulated::Fail(cudaErrorInvalidValue);
    if (state.driverVersion < CUDART_VERSION) {
        return cuda_emulated::Fail(cudaErrorInsufficientDriver);
    }
    if (device < 0 || device >= state.deviceCount) {
        return cuda_emulated::Fail(cudaErrorInvalidDevice);
    }
    // Only the multiprocessor count is answered; any other attribute, or a non-positive count,
    // gives cudaErrorInvalidValue.
    if (attr != cudaDevAttrMultiProcessorCount || state.multiprocessors <= 0) {
        return cuda_emulated::Fail(cudaErrorInvalidValue);
    }
    *value = state.multiprocessors;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* driverVersion) {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (driverVersion == nullptr) return cuda_emulated::Fail(cudaErrorInvalidValue);
    *driverVersion = state.driverVersion > 0 ? state.driverVersion : 0;
    return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
    if (runtimeVersion == nullptr) return cuda_emulated::Fail(cudaErrorInvalidValue);
    *runtimeVersion = CUDART_VERSION;
    return cudaSuccess;
}

// Destroys the device's context: every allocation goes with it and a sticky fault is cleared,
// unless the reset itself fails.
cudaError_t cudaDeviceReset() {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counted even when the reset fails.
    ++state.counters.resetCalls;
    if (state.driverVersion < CUDART_VERSION) {
        return cuda_emulated::Fail(cudaErrorInsufficientDriver);
    }
    const cudaError_t error = TakeArmedFailure(state, Call::kReset);
    if (error != cudaSuccess) return cuda_emulated::Fail(error);
    for (const auto& [base, size] : state.allocations) {
        if (!cuda_emulated::GuardIntact(base, size)) state.counters.guardsIntact = false;
        std::free(const_cast<unsigned char*>(base));
    }
    state.allocations.clear();
    state.stickyError = cudaSuccess;
    // Clears only the calling thread's pending error.
    cuda_emulated::lastError = cudaSuccess;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counters.mallocCalls;
    if (devPtr == nullptr) return cuda_emulated::Fail(cudaErrorInvalidValue);
    *devPtr = nullptr;
    const cudaError_t error = ContextCallError(state, Call::kMalloc);
    if (error != cudaSuccess) return cuda_emulated::Fail(error);
    // A zero-byte request succeeds with a null pointer and records no allocation.
    if (size == 0) return cudaSuccess;

    uint64_t live = 0;
    for (const auto& a : state.allocations) live += a.second;
    // live never exceeds the device size, so the subtraction cannot wrap. With 768 MiB live, any
    // request over 256 MiB fails.
    if (size > cuda_emulated::kDeviceMemoryBytes - live) {
        return cuda_emulated::Fail(cudaErrorMemoryAllocation);
    }
    auto* base = static_cast<unsigned char*>(std::malloc(size + cuda_emulated::kGuardBytes));
    if (base == nullptr) return cuda_emulated::Fail(cudaErrorMemoryAllocation);
    std::memset(base, cuda_emulated::kFreshByte, size);
    std::memset(base + size, cuda_emulated::kGuardByte, cuda_emulated::kGuardBytes);
    state.allocations.emplace(base, size);
    *devPtr = base;
    return cudaSuccess;
}

// No armed failure applies to free, only the context check. The pointer must be an allocation's
// base: an interior pointer or a second free of the same base gives cudaErrorInvalidValue.
cudaError_t cudaFree(void* devPtr) {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counters.freeCalls;
    const cudaError_t context = cuda_emulated::ContextError(state);
    if (context != cudaSuccess) return cuda_emulated::Fail(context);
    if (devPtr == nullptr) return cudaSuccess;
    const auto it = state.allocations.find(static_cast<const unsigned char*>(devPtr));
    if (it == state.allocations.end()) return cuda_emulated::Fail(cudaErrorInvalidValue);
    if (!cuda_emulated::GuardIntact(it->first, it->second)) state.counters.guardsIntact = false;
    state.allocations.erase(it);
    std::free(devPtr);
    return cudaSuccess;
}

// A sticky fault is returned again and again; any other error once.
cudaError_t cudaGetLastError() {
    // Only the sticky fault needs the lock; lastError is thread-local. A sticky fault leaves
    // lastError in place, so it is still there once the fault is cleared.
    auto& state = GetState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stickyError != cudaSuccess) return state.stickyError;
    }
    const cudaError_t error = cuda_emulated::lastError;
    cuda_emulated::lastError = cudaSuccess;
    return error;
}

cudaError_t cudaDeviceSynchronize() {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counters.synchronizeCalls;
    const cudaError_t error = ContextCallError(state, Call::kSynchronize);
    if (error != cudaSuccess) return cuda_emulated::Fail(error);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.counters.memcpyCalls;
    const cudaError_t error = ContextCallError(state, Call::kMemcpy);
    if (error != cudaSuccess) return cuda_emulated::Fail(error);
    // A zero-byte copy succeeds before any pointer is looked at, even with null pointers.
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cuda_emulated::Fail(cudaErrorInvalidValue);
    const auto* s = static_cast<const unsigned char*>(src);
    const auto* d = static_cast<const unsigned char*>(dst);
    // A pointer counts as on the device only if the whole range of count bytes lies inside one
    // live allocation.
    const bool srcOnDevice = FindRange(state, s, count) != state.allocations.end();
    const bool dstOnDevice = FindRange(state, d, count) != state.allocations.end();
    bool valid = false;
    switch (kind) {
        case cudaMemcpyHostToHost:
            valid = true;
            break;
        case cudaMemcpyHostToDevice:
            valid = dstOnDevice;
            break;
        case cudaMemcpyDeviceToHost:
            valid = srcOnDevice;
            break;
        case cudaMemcpyDeviceToDevice:
            valid = srcOnDevice && dstOnDevice;
            break;
        // Neither host-to-host nor default copies check where their pointers live.
        case cudaMemcpyDefault:
            valid = true;
            break;
    }
    if (!valid) return cuda_emulated::Fail(cudaErrorInvalidValue);
    // memmove, so overlapping ranges within one allocation copy correctly.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess:
            return "no error";
        case cudaErrorInvalidValue:
            return "invalid argument";
        case cudaErrorMemoryAllocation:
            return "out of memory";
        case cudaErrorInitializationError:
            return "initialization error";
        case cudaErrorInvalidConfiguration:
            return "invalid configuration argument";
        case cudaErrorInsufficientDriver:
            return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorDevicesUnavailable:
            return "CUDA-capable device(s) is/are busy or unavailable";
        case cudaErrorNoDevice:
            return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice:
            return "invalid device ordinal";
        case cudaErrorNoKernelImageForDevice:
            return "no kernel image is available for execution on the device";
        case cudaErrorIllegalAddress:
            return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources:
            return "too many resources requested for launch";
        case cudaErrorLaunchTimeout:
            return "the launch timed out and was terminated";
        case cudaErrorLaunchFailure:
            return "unspecified launch failure";
        case cudaErrorUnknown:
            return "unknown error";
    }
    // Codes not listed above give a null pointer.
    return nullptr;
}
