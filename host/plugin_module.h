// A plug-in module loaded into the stand-in host, and the host's start-up and shutdown
// sequence: initialisation, resource initialisation, start; end at exit.
#pragma once

#include <cstdint>
#include <string>

#include "host/sdk/c4d_main.h"
#include "host/sdk/host_api.h"

namespace standin {

class PluginModule {
  public:
    PluginModule() = default;
    ~PluginModule();  // sends the end message when started and not ended, then unloads
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // dlopen of the module file and look-up of c4d_main; false with a reason.
    bool Open(const std::string& path, std::string& error);
    const std::string& Path() const { return path_; }
    bool IsOpen() const { return entry_ != nullptr; }

    // The entry codes; each returns the entry's result.
    int32_t Init(const HostApi* api);
    int32_t Start();
    int32_t Message(int32_t id, void* data);
    int32_t End();
    int32_t Send(int32_t code, void* p1, void* p2, void* p3);

  private:
    void* handle_ = nullptr;
    c4d_main_fn entry_ = nullptr;
    std::string path_;
    bool initialised_ = false;
};

// Init, resource message, start, in that order (a refused init stops there); false with the
// failed steps and their results in error.
bool StartPluginModule(PluginModule& module, const HostApi* api, std::string& error);

}  // namespace standin
