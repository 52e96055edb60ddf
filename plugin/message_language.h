// The one place that decides whether the plug-in speaks English or German: German when the
// host's current language identifier begins with "de" or "DE" or the host has none, English
// otherwise; decided once per process.
#pragma once

#include "host/sdk/host_types.h"

namespace helio {

bool UseEnglish();

// Case-sensitive: the first StringLength(prefix) characters of text equal prefix. An empty
// prefix matches every text.
bool StartsWithText(const HostString& text, const HostString& prefix);

}  // namespace helio
