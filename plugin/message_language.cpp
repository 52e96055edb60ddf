#include "plugin/message_language.h"

#include <atomic>
#include <cstdint>

#include "host/sdk/host_ops.h"

namespace helio {
namespace {

// -1 undecided, 0 German, 1 English. Threads that race on the first decision compute the same
// value from the same host state.
std::atomic<int32_t> useEnglishCached{-1};

}  // namespace

bool StartsWithText(const HostString& text, const HostString& prefix) {
    return StringComparePart(text, prefix, StringLength(prefix)) == 0;
}

bool UseEnglish() {
    const int32_t cached = useEnglishCached.load(std::memory_order_relaxed);
    if (cached == 0 || cached == 1) return cached == 1;
    // Without a host there is nobody to ask yet: answer, but leave the decision to the first
    // call that can ask.
    if (!HostConnected()) return false;
    bool english = false;
    if (HostLanguage* language = GetCurrentLanguage()) {
        const HostString id = GetIdentifier(language);
        english = !StartsWithText(id, ConstString("de")) && !StartsWithText(id, ConstString("DE"));
    }
    useEnglishCached.store(english ? 1 : 0, std::memory_order_relaxed);
    return english;
}

}  // namespace helio
