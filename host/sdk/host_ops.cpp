// Every host operation as one call through the installed table.
#include "host/sdk/host_ops.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "host/sdk/sdk_state.h"
#include "host/sdk/windows_loader.h"

namespace {

// fetch(out, capacity) -> full length or -1. Empty text when absent.
template <class Fetch>
HostString FetchText(Fetch fetch) {
    // The first call goes to a 256-byte stack buffer. A length below 256 means the text and its
    // zero both fitted; for example, a length of 300 leads to a second call with capacity 301.
    char small[256];
    int64_t n = fetch(small, static_cast<int64_t>(sizeof small));
    if (n < 0) return {};
    if (n < static_cast<int64_t>(sizeof small)) return HostString(std::string(small, n));
    // The text can change between calls, so this retries up to four times and gives empty text if
    // it never settles.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Capacity n + 1 covers the terminating zero that std::string already keeps after its n
        // characters.
        std::string text(static_cast<size_t>(n), '\0');
        const int64_t m = fetch(text.data(), n + 1);
        if (m < 0) return {};
        // A result no longer than the buffer fitted completely, and the string is shrunk to the
        // length actually returned.
        if (m <= n) {
            text.resize(static_cast<size_t>(m));
            return HostString(std::move(text));
        }
        n = m;  // the text grew between the two calls
    }
    return {};
}

// Returns fallback when no table is installed. __VA_OPT__ drops the comma for operations that take
// only the context. The macro always returns, so it must end the function.
#define HOST_CALL(fallback, name, ...)                               \
    do {                                                             \
        const HostApi* api_ = host_sdk::Table();                     \
        if (api_ == nullptr) return fallback;                        \
        return api_->name(api_->context __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)

// Host results cross as int; any nonzero value becomes true.
#define HOST_BOOL(name, ...)                                              \
    do {                                                                  \
        const HostApi* api_ = host_sdk::Table();                          \
        if (api_ == nullptr) return false;                                \
        return api_->name(api_->context __VA_OPT__(, ) __VA_ARGS__) != 0; \
    } while (false)

// Never returns, so it also serves void functions and calls in the middle of a body. Without a
// table, the call is skipped.
#define HOST_DO(name, ...)                                                         \
    do {                                                                           \
        const HostApi* api_ = host_sdk::Table();                                   \
        if (api_ != nullptr) api_->name(api_->context __VA_OPT__(, ) __VA_ARGS__); \
    } while (false)

}  // namespace

// True between an accepted initialisation and the last end.
bool HostConnected() {
    return host_sdk::Table() != nullptr;
}

void* AllocClear(int64_t size) {
    HOST_CALL(nullptr, allocClear, size);
}
void Free(void* block) {
    HOST_DO(free, block);
}

// The Utf8() temporaries live until the end of the full expression, so their c_str pointers stay
// valid for the whole host call.
bool RegisterShader(int32_t id, const HostString& name, int32_t info, NodeDataAllocFn alloc,
                    const HostString& descriptionName, int32_t diskLevel) {
    HOST_BOOL(registerShader, id, name.Utf8().c_str(), info, alloc, descriptionName.Utf8().c_str(),
              diskLevel);
}

bool RegisterSceneHook(int32_t id, const HostString& name, int32_t info, NodeDataAllocFn alloc,
                       int32_t priority, int32_t diskLevel) {
    HOST_BOOL(registerSceneHook, id, name.Utf8().c_str(), info, alloc, priority, diskLevel);
}

bool RegisterIconFile(int32_t id, const HostFilename& file, int32_t x, int32_t y, int32_t width,
                      int32_t height, int32_t flags) {
    HOST_BOOL(registerIconFile, id, file.Path().Utf8().c_str(), x, y, width, height, flags);
}

// Gives the directory part of the module path: "/opt/p/m.so" gives "/opt/p", "/m.so" keeps the
// root "/", and a bare "m.so" gives ".".
HostFilename PluginFolder() {
    const std::string& file = host_sdk::ModuleFileName();
    const size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return FilenameFromString(HostString("."));
    return FilenameFromString(HostString(file.substr(0, slash == 0 ? 1 : slash)));
}

HostFilename PluginResourceFolder() {
    return FilenameJoin(PluginFolder(), FilenameFromString(HostString("res")));
}

// The result is installed even when it is null, so a failed load also frees any previous resource.
// The return value says whether the host produced one.
bool InitPluginResource() {
    const HostApi* api = host_sdk::Table();
    if (api == nullptr) return false;
    const std::string folder = PluginResourceFolder().Path().Utf8();
    HostResource* resource = api->initPluginResource(api->context, folder.c_str());
    host_sdk::SetResource(resource);
    return resource != nullptr;
}

void FreePluginResource() {
    host_sdk::SetResource(nullptr);
}

// Returns empty text without a connection or before InitPluginResource has installed a resource.
HostString LoadResourceString(int32_t id) {
    const HostApi* api = host_sdk::Table();
    const HostResource* resource = host_sdk::Resource();
    if (api == nullptr || resource == nullptr) return {};
    return FetchText([&](char* out, int64_t capacity) {
        return api->loadResourceString(api->context, resource, id, out, capacity);
    });
}

HostLanguage* GetCurrentLanguage() {
    HOST_CALL(nullptr, getCurrentLanguage);
}

HostString GetIdentifier(const HostLanguage* language) {
    const HostApi* api = host_sdk::Table();
    if (api == nullptr || language == nullptr) return {};
    return FetchText([&](char* out, int64_t capacity) {
        return api->languageIdentifier(api->context, language, out, capacity);
    });
}

void ConsoleWrite(const HostString& text, int32_t audience, int32_t flags) {
    HOST_DO(consoleWrite, text.Utf8().c_str(), audience, flags);
}
void SetStatusBusy() {
    HOST_DO(setStatusBusy);
}
void SetStatusText(const HostString& text) {
    HOST_DO(setStatusText, text.Utf8().c_str());
}
void SetStatusPercent(int32_t percent) {
    HOST_DO(setStatusPercent, percent);
}
void ClearStatus() {
    HOST_DO(clearStatus);
}
void HostMessageBox(const HostString& text, int32_t icon) {
    HOST_DO(messageBox, text.Utf8().c_str(), icon);
}
bool QueryInputState(int32_t device, int32_t channel, HostContainer* result) {
    HOST_BOOL(queryInputState, device, channel, result);
}
void OpenWebPage(const HostString& address) {
    HOST_DO(openWebPage, address.Utf8().c_str());
}
void RequestGlobalUpdate(int32_t flags) {
    HOST_DO(requestGlobalUpdate, flags);
}

HostContainer* AllocContainer() {
    HOST_CALL(nullptr, allocContainer);
}
// Takes the pointer by reference and nulls it after freeing, so the caller's copy cannot be freed
// twice; a null input does nothing.
void FreeContainer(HostContainer*& container) {
    if (container != nullptr) HOST_DO(freeContainer, container);
    container = nullptr;
}
// A null container is answered without consulting the table, with the same null as a missing host.
const HostValue* FindParamValue(const HostContainer* container, int32_t id) {
    if (container == nullptr) return nullptr;
    HOST_CALL(nullptr, findParamValue, container, id);
}
int32_t ParamValueType(const HostValue* value) {
    if (value == nullptr) return VALUETYPE_NONE;
    HOST_CALL(VALUETYPE_NONE, paramValueType, value);
}
double ReadFloatParam(const HostContainer* container, int32_t id, double fallback) {
    if (container == nullptr) return fallback;
    HOST_CALL(fallback, readFloatParam, container, id, fallback);
}
int32_t ReadInt32Param(const HostContainer* container, int32_t id, int32_t fallback) {
    if (container == nullptr) return fallback;
    HOST_CALL(fallback, readInt32Param, container, id, fallback);
}
// The bool crosses as 1 or 0 in both directions, and any nonzero reply counts as true.
bool ReadBoolParam(const HostContainer* container, int32_t id, bool fallback) {
    const HostApi* api = host_sdk::Table();
    if (api == nullptr || container == nullptr) return fallback;
    return api->readBoolParam(api->context, container, id, fallback ? 1 : 0) != 0;
}
HostVector ReadVectorParam(const HostContainer* container, int32_t id, HostVector fallback) {
    if (container == nullptr) return fallback;
    HOST_CALL(fallback, readVectorParam, container, id, fallback);
}
HostString ReadStringParam(const HostContainer* container, int32_t id) {
    const HostApi* api = host_sdk::Table();
    if (api == nullptr || container == nullptr) return {};
    return FetchText([&](char* out, int64_t capacity) {
        return api->readStringParam(api->context, container, id, out, capacity);
    });
}
HostFilename ReadFilenameParam(const HostContainer* container, int32_t id) {
    const HostApi* api = host_sdk::Table();
    if (api == nullptr || container == nullptr) return {};
    return HostFilename(FetchText([&](char* out, int64_t capacity) {
        return api->readFilenameParam(api->context, container, id, out, capacity);
    }));
}
void WriteFloatParam(HostContainer* container, int32_t id, double value) {
    if (container != nullptr) HOST_DO(writeFloatParam, container, id, value);
}
void WriteInt32Param(HostContainer* container, int32_t id, int32_t value) {
    if (container != nullptr) HOST_DO(writeInt32Param, container, id, value);
}
void WriteBoolParam(HostContainer* container, int32_t id, bool value) {
    if (container != nullptr) HOST_DO(writeBoolParam, container, id, value ? 1 : 0);
}
void WriteVectorParam(HostContainer* container, int32_t id, HostVector value) {
    if (container != nullptr) HOST_DO(writeVectorParam, container, id, value);
}
void WriteStringParam(HostContainer* container, int32_t id, const HostString& value) {
    if (container != nullptr) HOST_DO(writeStringParam, container, id, value.Utf8().c_str());
}
void WriteFilenameParam(HostContainer* container, int32_t id, const HostFilename& value) {
    if (container != nullptr) {
        HOST_DO(writeFilenameParam, container, id, value.Path().Utf8().c_str());
    }
}

HostContainer* GetNodeContainer(HostNode* node) {
    if (node == nullptr) return nullptr;
    HOST_CALL(nullptr, getNodeContainer, node);
}
HostDocument* GetNodeDocument(HostNode* node) {
    if (node == nullptr) return nullptr;
    HOST_CALL(nullptr, getNodeDocument, node);
}
int32_t GetNodeType(HostNode* node) {
    if (node == nullptr) return 0;
    HOST_CALL(0, getNodeType, node);
}
HostNode* FirstMaterialOf(HostDocument* document) {
    if (document == nullptr) return nullptr;
    HOST_CALL(nullptr, firstMaterialOf, document);
}
HostNode* FirstObjectOf(HostDocument* document) {
    if (document == nullptr) return nullptr;
    HOST_CALL(nullptr, firstObjectOf, document);
}
HostNode* FirstTagOf(HostNode* object) {
    if (object == nullptr) return nullptr;
    HOST_CALL(nullptr, firstTagOf, object);
}
HostNode* FirstShaderOf(HostNode* owner) {
    if (owner == nullptr) return nullptr;
    HOST_CALL(nullptr, firstShaderOf, owner);
}
HostNode* FirstChildOf(HostNode* node) {
    if (node == nullptr) return nullptr;
    HOST_CALL(nullptr, firstChildOf, node);
}
HostNode* NextSiblingOf(HostNode* node) {
    if (node == nullptr) return nullptr;
    HOST_CALL(nullptr, nextSiblingOf, node);
}
void MarkNodeChanged(HostNode* node, int32_t flags) {
    if (node != nullptr) HOST_DO(markNodeChanged, node, flags);
}
HostTime GetDocumentTime(HostDocument* document) {
    if (document == nullptr) return {};
    HOST_CALL(HostTime{}, getDocumentTime, document);
}
int32_t GetDocumentFps(HostDocument* document) {
    if (document == nullptr) return 0;
    HOST_CALL(0, getDocumentFps, document);
}
void SetDocumentTime(HostDocument* document, HostTime time) {
    if (document != nullptr) HOST_DO(setDocumentTime, document, time);
}
// Both parts become doubles, so values beyond 2^53 lose precision.
HostTime TimeFromFraction(int64_t numerator, int64_t denominator) {
    return HostTime{static_cast<double>(numerator), static_cast<double>(denominator)};
}
bool EvaluateDocument(HostDocument* document, HostThread* thread, bool animation, bool expressions,
                      bool caches, int32_t buildFlags) {
    if (document == nullptr) return false;
    HOST_BOOL(evaluateDocument, document, thread, animation ? 1 : 0, expressions ? 1 : 0,
              caches ? 1 : 0, buildFlags);
}

bool LoadNodeDescription(HostDescription* description, int32_t nodeType) {
    if (description == nullptr) return false;
    HOST_BOOL(loadNodeDescription, description, nodeType);
}
HostContainer* DescriptionParameter(HostDescription* description, const DescriptionId& id) {
    if (description == nullptr) return nullptr;
    HOST_CALL(nullptr, descriptionParameter, description, &id);
}

HostBitmap* AllocBitmap() {
    HOST_CALL(nullptr, allocBitmap);
}
// A null bitmap gives OUTOFMEMORY, and a missing host gives FILEERROR.
int32_t LoadBitmapFile(HostBitmap* bitmap, const HostFilename& file, int32_t frame) {
    if (bitmap == nullptr) return IMAGERESULT_OUTOFMEMORY;
    HOST_CALL(IMAGERESULT_FILEERROR, loadBitmapFile, bitmap, file.Path().Utf8().c_str(), frame);
}
void GetBitmapSize(const HostBitmap* bitmap, int32_t& width, int32_t& height) {
    // The outputs are zeroed first, so they are defined when the bitmap is null or there is no
    // host.
    width = 0;
    height = 0;
    if (bitmap != nullptr) HOST_DO(getBitmapSize, bitmap, &width, &height);
}
bool ReadBitmapRow(const HostBitmap* bitmap, int32_t x, int32_t y, int32_t count, void* buffer,
                   int32_t colorMode, int32_t flags) {
    if (bitmap == nullptr || buffer == nullptr) return false;
    HOST_BOOL(readBitmapRow, bitmap, x, y, count, buffer, colorMode, flags);
}
void FreeBitmap(HostBitmap*& bitmap) {
    if (bitmap != nullptr) HOST_DO(freeBitmap, bitmap);
    bitmap = nullptr;
}

bool PathExists(const HostFilename& path, bool directory) {
    // An unset filename is refused before any host call.
    if (!FilenameIsSet(path)) return false;
    HOST_BOOL(pathExists, path.Path().Utf8().c_str(), directory ? 1 : 0);
}
HostFile* AllocFile() {
    HOST_CALL(nullptr, allocFile);
}
bool OpenFileForWrite(HostFile* file, const HostFilename& path, int32_t mode, int32_t dialog,
                      int32_t byteOrder, uint32_t type, uint32_t creator) {
    if (file == nullptr || !FilenameIsSet(path)) return false;
    HOST_BOOL(openFileForWrite, file, path.Path().Utf8().c_str(), mode, dialog, byteOrder, type,
              creator);
}
bool WriteFileBytes(HostFile* file, const void* data, int64_t size) {
    // A negative size, or null data with a positive size, is refused. Null data with size 0 is
    // passed through.
    if (file == nullptr || size < 0 || (data == nullptr && size > 0)) return false;
    HOST_BOOL(writeFileBytes, file, data, size);
}
bool CloseFile(HostFile* file) {
    if (file == nullptr) return false;
    HOST_BOOL(closeFile, file);
}
void FreeFile(HostFile*& file) {
    if (file != nullptr) HOST_DO(freeFile, file);
    file = nullptr;
}

namespace {

// Shared by every index of one HostParallelFor. It lives on the caller's stack, which is enough
// because parallelFor returns only after all bodies have run.
struct LoopState {
    const std::function<void(int32_t)>* body = nullptr;
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;
};

// The host requires bodies not to throw, so exceptions are captured here and carried back to the
// caller instead.
void RunLoopBody(void* user, int32_t index) noexcept {
    auto& state = *static_cast<LoopState*>(user);
    // The flag only lets the remaining indices skip their work. Indices already running finish,
    // and some may still start before they see the flag.
    if (state.failed.load(std::memory_order_relaxed)) return;
    try {
        (*state.body)(index);
    } catch (...) {
        // The lock keeps two failing indices from writing error at once; only the first exception
        // is kept.
        std::lock_guard lock(state.errorMutex);
        if (!state.error) state.error = std::current_exception();
        state.failed.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

// A count of zero or below does nothing. Without a host, the loop runs in index order on the
// caller, and the first exception escapes directly.
void HostParallelFor(int32_t count, int32_t granularity, const std::function<void(int32_t)>& body) {
    if (count <= 0) return;
    const HostApi* api = host_sdk::Table();
    if (api == nullptr) {  // no host: the caller does the work alone
        for (int32_t i = 0; i < count; ++i) body(i);
        return;
    }
    LoopState state;
    state.body = &body;
    api->parallelFor(api->context, count, granularity, RunLoopBody, &state);
    // Rethrown on the caller's thread once every index has been handed out, so the loop never ends
    // half-run while bodies are still running.
    if (state.error) std::rethrow_exception(state.error);
}

// These Windows-named operations forward to the host's loader slots. Without a table they give
// null, false or 0.
HMODULE LoadLibraryExW(LPCWSTR path, void* file, DWORD flags) {
    HOST_CALL(nullptr, loadLibraryExW, path, file, flags);
}
FARPROC GetProcAddress(HMODULE module, const char* name) {
    HOST_CALL(nullptr, getProcAddress, module, name);
}
bool FreeLibrary(HMODULE module) {
    HOST_BOOL(freeLibrary, module);
}
DWORD GetLastError() {
    HOST_CALL(0u, getLastError);
}
// Without a host this gives 0, the value the Windows function also returns on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, LPWSTR out,
                        int capacity) {
    HOST_CALL(0, multiByteToWideChar, codePage, flags, text, length, out, capacity);
}
