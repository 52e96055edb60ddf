// Large-page advice for pixel storage. madvise is POSIX; the advice exists on Linux only, and
// everywhere else the storage keeps the platform's default pages.
#include "model/pixel_buffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace helio {

void AdviseLargePages(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Below a few large pages the advice gains nothing.
    constexpr std::size_t kMinBytes = std::size_t{8} << 20;
    if (data == nullptr || bytes < kMinBytes) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto pageSize = static_cast<std::uintptr_t>(page);
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + pageSize - 1) / pageSize * pageSize;
    const std::uintptr_t last = (begin + bytes) / pageSize * pageSize;
    if (last <= first) return;
    // Only advice: a kernel without transparent huge pages refuses it, and the pages stay
    // small.
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace helio
