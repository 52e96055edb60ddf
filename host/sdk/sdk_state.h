// What the SDK keeps from initialisation: the host's table and the module's file name.
#pragma once

#include <string>

#include "host/sdk/host_api.h"

namespace host_sdk {

const HostApi* Table();
const std::string& ModuleFileName();
HostResource* Resource();
void SetResource(HostResource* resource);

}  // namespace host_sdk
