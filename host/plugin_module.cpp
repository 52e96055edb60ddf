/*
 * Wraps one plug-in library and its c4d_main entry: Open loads the library and finds the entry,
 * each message goes through Send, and StartPluginModule sends init, the resource message and start
 * in that order. initialised_ records a successful init, so the destructor sends the end message
 * before unloading the library.
 */
#include "host/plugin_module.h"

#include <dlfcn.h>

namespace standin {

PluginModule::~PluginModule() {
    if (initialised_) End();
    if (handle_ != nullptr) dlclose(handle_);
}

bool PluginModule::Open(const std::string& path, std::string& error) {
    path_ = path;
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        error = reason ? reason : "the module could not be loaded";
        return false;
    }
    // When the entry is missing the handle stays loaded; the destructor closes it.
    entry_ = reinterpret_cast<c4d_main_fn>(dlsym(handle_, "c4d_main"));
    if (entry_ == nullptr) {
        error = path + ": no entry c4d_main";
        return false;
    }
    return true;
}

int32_t PluginModule::Send(int32_t code, void* p1, void* p2, void* p3) {
    return entry_ != nullptr ? entry_(code, p1, p2, p3) : ENTRYRESULT_UNHANDLED;
}

int32_t PluginModule::Init(const HostApi* api) {
    const int32_t r =
        Send(ENTRYMSG_INIT, const_cast<HostApi*>(api), const_cast<char*>(path_.c_str()), nullptr);
    // Once an init succeeds, initialised_ stays set until End.
    initialised_ = initialised_ || r == ENTRYRESULT_OK;
    return r;
}

int32_t PluginModule::Start() {
    return Send(ENTRYMSG_START, nullptr, nullptr, nullptr);
}

int32_t PluginModule::Message(int32_t id, void* data) {
    return Send(ENTRYMSG_PLUGIN_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(id)), data,
                nullptr);
}

int32_t PluginModule::End() {
    initialised_ = false;
    return Send(ENTRYMSG_END, nullptr, nullptr, nullptr);
}

bool StartPluginModule(PluginModule& module, const HostApi* api, std::string& error) {
    int32_t r = module.Init(api);
    if (r != ENTRYRESULT_OK) {
        error = "initialisation refused (" + std::to_string(r) + ")";
        return false;
    }
    // A failed resource message does not stop the start: the plug-in decides what it can
    // register without its resource.
    r = module.Message(PLUGINMSG_RESOURCE_INIT, nullptr);
    if (r != ENTRYRESULT_OK) error = "resource initialisation failed (" + std::to_string(r) + ")";
    const int32_t started = module.Start();
    if (started != ENTRYRESULT_OK) {
        // Failures accumulate: a resource result of 3 and a start result of 5 give "resource
        // initialisation failed (3); start failed (5)".
        error += (error.empty() ? "" : "; ") + std::string("start failed (") +
                 std::to_string(started) + ")";
    }
    return error.empty();
}

}  // namespace standin
