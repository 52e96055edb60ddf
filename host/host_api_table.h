// The stand-in host's function table. A test copies it and replaces single entries (for
// example a registerShader that fails) before handing it to a plug-in.
#pragma once

#include "host/host_context.h"
#include "host/sdk/host_api.h"

namespace standin {

inline constexpr int32_t kHostApiVersion = 25110;

HostApi MakeHostApi(HostContext& host);

}  // namespace standin
