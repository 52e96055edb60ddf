/*
 * Builds the function table a plug-in receives and implements each entry on top of the HostContext
 * it is handed. Every entry takes the context as its first argument, and MakeHostApi stores &host
 * in the table, so the context must outlive any use of the table. Containers, bitmaps and files
 * come from nothrow new and go back through the matching free entry, while resources stay owned by
 * the context's list. Text leaves in CopyText's style, and log entries are appended under
 * recordMutex.
 */
#include "host/host_api_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "host/bitmap_file.h"
#include "host/host_file.h"
#include "host/host_resource.h"
#include "host/library_loader.h"
#include "host/sdk/node_data.h"

namespace standin {
namespace {

// Returns text's full length whatever fits, so a caller can compare it with capacity to see
// truncation and retry. It writes at most capacity - 1 bytes plus the terminator: "abcdef" with
// capacity 4 writes "abc" and returns 6. A null out or a capacity of 0 or less writes nothing but
// still returns the length.
int64_t CopyText(const std::string& text, char* out, int64_t capacity) {
    if (out != nullptr && capacity > 0) {
        const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(capacity - 1));
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return static_cast<int64_t>(text.size());
}

// Appends under recordMutex, so concurrent callers of the status and message entries do not race
// on the vector.
void Record(HostContext* h, std::vector<std::string>& log, std::string entry) {
    std::lock_guard lock(h->recordMutex);
    log.push_back(std::move(entry));
}

// A null container reads as a missing value, so every reader below gives its fallback instead of
// dereferencing it.
const HostValue* Find(const HostContainer* c, int32_t id) {
    if (c == nullptr) return nullptr;
    const auto it = c->values.find(id);
    return it == c->values.end() ? nullptr : &it->second;
}

// Numbers convert between int32, bool and float, as a host's typed getters do; a NaN or an
// out-of-range float gives the fall-back rather than an undefined conversion.
bool AsReal(const HostValue* v, double& out) {
    if (v == nullptr) return false;
    if (v->type == VALUETYPE_FLOAT)
        out = v->real;
    else if (v->type == VALUETYPE_INT32 || v->type == VALUETYPE_BOOL)
        out = v->integer;
    else
        return false;
    return true;
}

// ---- memory ----
void* AllocClearImpl(HostContext*, int64_t size) {
    // A negative size gets nullptr. A size of 0 asks calloc for one byte, so a successful request
    // never returns nullptr and nullptr means only failure.
    if (size < 0) return nullptr;
    return std::calloc(1, size == 0 ? 1 : static_cast<size_t>(size));
}
void FreeImpl(HostContext*, void* block) {
    std::free(block);
}

// ---- registration and resources ----
int32_t RegisterShaderImpl(HostContext* h, int32_t id, const char* name, int32_t info,
                           NodeDataAllocFn alloc, const char* descriptionName, int32_t diskLevel) {
    if (name == nullptr || alloc == nullptr || descriptionName == nullptr) return 0;
    // Ids are shared between shaders and scene hooks: an id already registered as either kind
    // refuses the registration with 0.
    if (FindPlugin(*h, PLUGINTYPE_SHADER, id) || FindPlugin(*h, PLUGINTYPE_SCENEHOOK, id)) return 0;
    // The named description must already be loaded, so LoadNodeDescription can later resolve it
    // for this shader.
    if (FindDescription(*h, descriptionName) == nullptr) return 0;
    h->plugins.push_back({PLUGINTYPE_SHADER, id, name, info, alloc, descriptionName, 0, diskLevel});
    return 1;
}

int32_t RegisterSceneHookImpl(HostContext* h, int32_t id, const char* name, int32_t info,
                              NodeDataAllocFn alloc, int32_t priority, int32_t diskLevel) {
    if (name == nullptr || alloc == nullptr) return 0;
    if (FindPlugin(*h, PLUGINTYPE_SHADER, id) || FindPlugin(*h, PLUGINTYPE_SCENEHOOK, id)) return 0;
    // Scene hooks carry no description, hence the empty name, but they have a priority, which list
    // prints.
    h->plugins.push_back({PLUGINTYPE_SCENEHOOK, id, name, info, alloc, "", priority, diskLevel});
    return 1;
}

int32_t RegisterIconFileImpl(HostContext* h, int32_t id, const char* path, int32_t, int32_t,
                             int32_t, int32_t, int32_t) {
    if (path == nullptr) return 0;
    // The icon is decoded only to prove the file is a readable image. The bitmap is dropped and
    // only the path is kept, replacing any earlier icon of the same id.
    HostBitmap icon;
    if (LoadBitmapFromFile(icon, path) != IMAGERESULT_OK) return 0;
    h->icons[id] = path;
    return 1;
}

HostResource* InitPluginResourceImpl(HostContext* h, const char* folder) {
    if (folder == nullptr) return nullptr;
    std::string error;
    // Loaded for the host's current language. On failure the reason goes to the console and the
    // plug-in gets nullptr.
    std::unique_ptr<HostResource> resource = LoadResourceFolder(folder, h->language, error);
    if (!resource) {
        RecordConsole(*h, "helioscape-host: resource not loaded: " + error);
        return nullptr;
    }
    h->resources.push_back(std::move(resource));
    // The context keeps ownership; the pointer stays valid until FreePluginResource erases it or
    // the context is destroyed.
    return h->resources.back().get();
}

void FreePluginResourceImpl(HostContext* h, HostResource* resource) {
    // Erasing destroys the resource. A pointer not in the list, nullptr included, is ignored.
    for (auto it = h->resources.begin(); it != h->resources.end(); ++it) {
        if (it->get() == resource) {
            h->resources.erase(it);
            return;
        }
    }
}

int64_t LoadResourceStringImpl(HostContext*, const HostResource* r, int32_t id, char* out,
                               int64_t capacity) {
    // -1 for a null resource or an unknown id, otherwise the full length as CopyText returns it.
    if (r == nullptr) return -1;
    const auto it = r->strings.find(id);
    return it == r->strings.end() ? -1 : CopyText(it->second, out, capacity);
}

HostLanguage* GetCurrentLanguageImpl(HostContext* h) {
    // Every query is counted, including those answered with nullptr when the host has no current
    // language.
    h->languageQueries.fetch_add(1, std::memory_order_relaxed);
    return h->language ? &h->currentLanguage : nullptr;
}

int64_t LanguageIdentifierImpl(HostContext*, const HostLanguage* language, char* out,
                               int64_t capacity) {
    return language == nullptr ? -1 : CopyText(language->identifier, out, capacity);
}

// ---- console, status bar, dialogs, input, web ----
void ConsoleWriteImpl(HostContext* h, const char* text, int32_t, int32_t) {
    // A null text is written as an empty line rather than rejected.
    RecordConsole(*h, text != nullptr ? text : "");
}

void SetStatusBusyImpl(HostContext* h) {
    Record(h, h->statusLog, "busy");
    // The busy text follows the host's interface language, whatever the plug-in's language.
    ShowStatusLine(*h, HostTextsInGerman(*h) ? "arbeitet ..." : "working ...");
}
void SetStatusTextImpl(HostContext* h, const char* text) {
    Record(h, h->statusLog, std::string("text: ") + (text ? text : ""));
    ShowStatusLine(*h, text ? text : "");
}
void SetStatusPercentImpl(HostContext* h, int32_t percent) {
    Record(h, h->statusLog, "percent: " + std::to_string(percent));
    // The percent line reuses the text of the latest "text: " entry. With none, only the bracket
    // is shown, e.g. " [40%]".
    std::string line;
    {
        // The scan holds recordMutex in its own scope, so the lock is released before
        // ShowStatusLine runs.
        std::lock_guard lock(h->recordMutex);
        for (auto it = h->statusLog.rbegin(); it != h->statusLog.rend(); ++it) {
            if (it->rfind("text: ", 0) == 0) {
                // 6 is the length of the "text: " prefix that SetStatusText records.
                line = it->substr(6);
                break;
            }
        }
    }
    ShowStatusLine(*h, line + " [" + std::to_string(percent) + "%]");
}
void ClearStatusImpl(HostContext* h) {
    Record(h, h->statusLog, "clear");
    ClearStatusLine(*h);
    RestoreTerminal(*h);
}
void MessageBoxImpl(HostContext* h, const char* text, int32_t) {
    Record(h, h->messageBoxes, text ? text : "");
    // Every message box is recorded. It reaches stderr only when messagesToStderr is set, which
    // RunHost does.
    if (h->messagesToStderr) PrintTerminalLine(*h, stderr, text ? text : "");
}
int32_t QueryInputStateImpl(HostContext* h, int32_t device, int32_t channel,
                            HostContainer* result) {
    // Only the keyboard's Escape channel is answered; any other query returns 0 and leaves result
    // untouched.
    if (result == nullptr || device != INPUT_DEVICE_KEYBOARD || channel != INPUT_CHANNEL_ESCAPE) {
        return 0;
    }
    // An installed escapeState callback takes precedence over reading the terminal on standard
    // input, so a caller can script the key.
    const bool held = h->escapeState ? h->escapeState() : TerminalEscapeHeld(*h, STDIN_FILENO);
    HostValue& v = result->values[INPUT_RESULT_VALUE];
    // The slot is reset first, so a value of another type stored under the same id leaves no stale
    // fields.
    v = HostValue();
    v.type = VALUETYPE_INT32;
    v.integer = held ? 1 : 0;
    return 1;
}
void OpenWebPageImpl(HostContext* h, const char* address) {
    const std::string a = address ? address : "";
    Record(h, h->webPages, a);
    if (h->echoConsole)
        PrintTerminalLine(*h, stdout, "helioscape-host: open in a web browser: " + a);
}
void RequestGlobalUpdateImpl(HostContext* h, int32_t) {
    // Only counted, with relaxed ordering: the count orders no other memory.
    h->globalUpdates.fetch_add(1, std::memory_order_relaxed);
}

// ---- containers ----
HostContainer* AllocContainerImpl(HostContext*) {
    // With nothrow new, a failed allocation reaches the plug-in as nullptr instead of an exception
    // thrown across the table. FreeContainer must release it.
    return new (std::nothrow) HostContainer();
}
void FreeContainerImpl(HostContext*, HostContainer* c) {
    delete c;
}
const HostValue* FindParamValueImpl(HostContext*, const HostContainer* c, int32_t id) {
    return Find(c, id);
}
int32_t ParamValueTypeImpl(HostContext*, const HostValue* v) {
    return v == nullptr ? VALUETYPE_NONE : v->type;
}
double ReadFloatImpl(HostContext*, const HostContainer* c, int32_t id, double fallback) {
    double r = 0.0;
    return AsReal(Find(c, id), r) ? r : fallback;
}
int32_t ReadInt32Impl(HostContext*, const HostContainer* c, int32_t id, int32_t fallback) {
    const HostValue* v = Find(c, id);
    // Integers and bools are returned as stored, without a trip through double.
    if (v != nullptr && (v->type == VALUETYPE_INT32 || v->type == VALUETYPE_BOOL)) {
        return v->integer;
    }
    double r = 0.0;
    // A float is accepted only strictly inside (-2^31 - 1, 2^31), so the truncating cast lands in
    // range. NaN fails both comparisons and gives the fallback. For example, 3.9 gives 3,
    // -2147483648.5 gives -2147483648 and 2147483648.0 gives the fallback.
    if (!AsReal(v, r) || !(r > -2147483649.0 && r < 2147483648.0)) return fallback;
    return static_cast<int32_t>(r);
}
int32_t ReadBoolImpl(HostContext*, const HostContainer* c, int32_t id, int32_t fallback) {
    double r = 0.0;
    // Any non-zero number is true, e.g. 0.25 reads as 1; NaN gives the fallback.
    if (!AsReal(Find(c, id), r) || std::isnan(r)) return fallback;
    return r != 0.0 ? 1 : 0;
}
HostVector ReadVectorImpl(HostContext*, const HostContainer* c, int32_t id, HostVector fallback) {
    const HostValue* v = Find(c, id);
    return v != nullptr && v->type == VALUETYPE_VECTOR ? v->vector : fallback;
}
int64_t ReadStringImpl(HostContext*, const HostContainer* c, int32_t id, char* out,
                       int64_t capacity) {
    const HostValue* v = Find(c, id);
    return v != nullptr && v->type == VALUETYPE_STRING ? CopyText(v->text, out, capacity) : -1;
}
int64_t ReadFilenameImpl(HostContext*, const HostContainer* c, int32_t id, char* out,
                         int64_t capacity) {
    const HostValue* v = Find(c, id);
    // A filename can also be read from a string value, while ReadString does not accept a
    // filename.
    return v != nullptr && (v->type == VALUETYPE_FILENAME || v->type == VALUETYPE_STRING)
               ? CopyText(v->text, out, capacity)
               : -1;
}
HostValue& Slot(HostContainer* c, int32_t id, int32_t type) {
    // operator[] creates the slot if it is absent. Resetting it to a default HostValue before
    // setting the type clears whatever was stored before, e.g. a string's text when a float
    // overwrites it.
    HostValue& v = c->values[id];
    v = HostValue();
    v.type = type;
    return v;
}
void WriteFloatImpl(HostContext*, HostContainer* c, int32_t id, double value) {
    // Writes to a null container are dropped without notice, as in every writer below.
    if (c) Slot(c, id, VALUETYPE_FLOAT).real = value;
}
void WriteInt32Impl(HostContext*, HostContainer* c, int32_t id, int32_t value) {
    if (c) Slot(c, id, VALUETYPE_INT32).integer = value;
}
void WriteBoolImpl(HostContext*, HostContainer* c, int32_t id, int32_t value) {
    // Bools are normalised to 0 or 1, so this writer never stores another non-zero value.
    if (c) Slot(c, id, VALUETYPE_BOOL).integer = value != 0 ? 1 : 0;
}
void WriteVectorImpl(HostContext*, HostContainer* c, int32_t id, HostVector value) {
    if (c) Slot(c, id, VALUETYPE_VECTOR).vector = value;
}
void WriteStringImpl(HostContext*, HostContainer* c, int32_t id, const char* value) {
    if (c) Slot(c, id, VALUETYPE_STRING).text = value ? value : "";
}
void WriteFilenameImpl(HostContext*, HostContainer* c, int32_t id, const char* value) {
    if (c) Slot(c, id, VALUETYPE_FILENAME).text = value ? value : "";
}

// ---- nodes and documents ----
HostNode* Front(std::vector<std::unique_ptr<HostNode>>& list) {
    // Traversal starts at the first element; later ones are reached through NextSibling.
    return list.empty() ? nullptr : list.front().get();
}
HostContainer* GetNodeContainerImpl(HostContext*, HostNode* n) {
    return n ? n->container.get() : nullptr;
}
HostDocument* GetNodeDocumentImpl(HostContext*, HostNode* n) {
    return n ? n->document : nullptr;
}
int32_t GetNodeTypeImpl(HostContext*, HostNode* n) {
    return n ? n->type : 0;
}
HostNode* FirstMaterialImpl(HostContext*, HostDocument* d) {
    return d ? Front(d->materials) : nullptr;
}
HostNode* FirstObjectImpl(HostContext*, HostDocument* d) {
    return d ? Front(d->objects) : nullptr;
}
HostNode* FirstTagImpl(HostContext*, HostNode* n) {
    return n ? Front(n->tags) : nullptr;
}
HostNode* FirstShaderImpl(HostContext*, HostNode* n) {
    return n ? Front(n->shaders) : nullptr;
}
HostNode* FirstChildImpl(HostContext*, HostNode* n) {
    return n ? Front(n->children) : nullptr;
}
HostNode* NextSiblingImpl(HostContext*, HostNode* n) {
    // A node finds its successor through the list it sits in and its index there, so index must
    // match its position. The last node, or one in no list, has no next sibling.
    if (n == nullptr || n->siblings == nullptr || n->index + 1 >= n->siblings->size()) {
        return nullptr;
    }
    return (*n->siblings)[n->index + 1].get();
}
void MarkNodeChangedImpl(HostContext*, HostNode* n, int32_t flags) {
    if (n == nullptr) return;
    ++n->changeCount;
    // Flags accumulate across calls, while changeCount grows by one on each call.
    n->changeFlags |= flags;
}
HostTime GetDocumentTimeImpl(HostContext*, HostDocument* d) {
    return d ? d->time : HostTime{};
}
int32_t GetDocumentFpsImpl(HostContext*, HostDocument* d) {
    return d ? d->fps : 0;
}
void SetDocumentTimeImpl(HostContext*, HostDocument* d, HostTime time) {
    if (d) d->time = time;
}
int32_t EvaluateDocumentImpl(HostContext*, HostDocument* d, HostThread*, int32_t, int32_t, int32_t,
                             int32_t) {
    // The thread and flag arguments are ignored; only whether EvaluateScene succeeds is reported.
    return d != nullptr && EvaluateScene(*d) ? 1 : 0;
}

// ---- descriptions ----
int32_t LoadNodeDescriptionImpl(HostContext* h, HostDescription* out, int32_t nodeType) {
    // Only shader plug-ins have descriptions, so a scene hook's id finds nothing and gives 0.
    const RegisteredPlugin* p = FindPlugin(*h, PLUGINTYPE_SHADER, nodeType);
    const HostDescription* d = p ? FindDescription(*h, p->descriptionName) : nullptr;
    // The caller gets its own copy, so pointers from DescriptionParameter point into out, not into
    // the host's registered description.
    if (out == nullptr || d == nullptr) return 0;
    *out = *d;
    return 1;
}
HostContainer* DescriptionParameterImpl(HostContext*, HostDescription* d, const DescriptionId* id) {
    if (d == nullptr || id == nullptr) return nullptr;
    for (DescriptionElement& e : d->elements) {
        // Only the first level of the id is compared, and the first element with that id wins.
        if (e.id == id->LevelId(0)) return &e.element;
    }
    return nullptr;
}

// ---- bitmaps ----
HostBitmap* AllocBitmapImpl(HostContext*) {
    return new (std::nothrow) HostBitmap();
}
int32_t LoadBitmapFileImpl(HostContext*, HostBitmap* b, const char* path, int32_t) {
    // With no bitmap to fill, the failure is reported as out of memory, matching a failed
    // AllocBitmap.
    if (b == nullptr) return IMAGERESULT_OUTOFMEMORY;
    return LoadBitmapFromFile(*b, path ? path : "");
}
void GetBitmapSizeImpl(HostContext*, const HostBitmap* b, int32_t* w, int32_t* h) {
    // Each output pointer is optional; a null bitmap reports 0 x 0.
    if (w) *w = b ? b->width : 0;
    if (h) *h = b ? b->height : 0;
}
int32_t ReadBitmapRowImpl(HostContext*, const HostBitmap* b, int32_t x, int32_t y, int32_t count,
                          void* buffer, int32_t colorMode, int32_t) {
    // Only float RGB rows are offered; any other colour mode gives 0 and writes nothing.
    if (b == nullptr || colorMode != COLORMODE_RGBf) return 0;
    return ReadBitmapRowRgbFloat(*b, x, y, count, static_cast<float*>(buffer)) ? 1 : 0;
}
void FreeBitmapImpl(HostContext*, HostBitmap* b) {
    delete b;
}

// ---- files ----
int32_t PathExistsImpl(HostContext*, const char* path, int32_t directory) {
    struct stat info {};
    if (path == nullptr || ::stat(path, &info) != 0) return 0;
    // Succeeds only when the kind matches. With directory non-zero the path must be a directory;
    // with 0 it may be anything else that stat finds. stat follows symbolic links.
    return (directory != 0) == S_ISDIR(info.st_mode) ? 1 : 0;
}
HostFile* AllocFileImpl(HostContext*) {
    return new (std::nothrow) HostFile();
}
int32_t OpenFileForWriteImpl(HostContext*, HostFile* f, const char* path, int32_t mode, int32_t,
                             int32_t, uint32_t, uint32_t) {
    // Only plain write mode is taken; the trailing arguments are ignored.
    if (f == nullptr || path == nullptr || mode != FILEOPEN_WRITE) return 0;
    return OpenForWrite(*f, path) ? 1 : 0;
}
int32_t WriteFileBytesImpl(HostContext*, HostFile* f, const void* data, int64_t size) {
    return f != nullptr && WriteBytes(*f, data, size) ? 1 : 0;
}
int32_t CloseFileImpl(HostContext*, HostFile* f) {
    return f != nullptr && Close(*f) ? 1 : 0;
}
void FreeFileImpl(HostContext*, HostFile* f) {
    delete f;
}

// ---- job system ----
void ParallelForImpl(HostContext* h, int32_t count, int32_t granularity, HostLoopBody body,
                     void* user) {
    // Forwards to the context's job system with the plug-in's body and user pointer unchanged.
    h->jobs.ParallelFor(count, granularity, body, user);
}
void CpuYieldImpl(HostContext*) {
    std::this_thread::yield();
}

// ---- library loading ----
void* LoadLibraryExWImpl(HostContext*, const char16_t* path, void* file, uint32_t flags) {
    // The library entries keep the Windows-style names and signatures that the table declares and
    // forward to library_loader's functions.
    return LoadLibraryUtf16(path, file, flags);
}
void* GetProcAddressImpl(HostContext*, void* module, const char* name) {
    return FindExport(module, name);
}
int32_t FreeLibraryImpl(HostContext*, void* module) {
    return UnloadLibrary(module) ? 1 : 0;
}
uint32_t GetLastErrorImpl(HostContext*) {
    return LastError();
}
int32_t MultiByteToWideCharImpl(HostContext*, uint32_t codePage, uint32_t flags, const char* text,
                                int32_t length, char16_t* out, int32_t capacity) {
    return Utf8ToUtf16(codePage, flags, text, length, out, capacity);
}

}  // namespace

HostApi MakeHostApi(HostContext& host) {
    // Value-initialised, so any entry not assigned below stays null.
    HostApi api{};
    api.apiVersion = kHostApiVersion;
    // The byte size of this HostApi layout, carried next to apiVersion so a receiver can compare
    // it with the layout it expects.
    api.tableSize = static_cast<int32_t>(sizeof(HostApi));
    // The table holds a raw pointer to host, which must outlive every use of the table; a test's
    // copy of the table still points at the same context.
    api.context = &host;
    api.allocClear = AllocClearImpl;
    api.free = FreeImpl;
    api.registerShader = RegisterShaderImpl;
    api.registerSceneHook = RegisterSceneHookImpl;
    api.registerIconFile = RegisterIconFileImpl;
    api.initPluginResource = InitPluginResourceImpl;
    api.freePluginResource = FreePluginResourceImpl;
    api.loadResourceString = LoadResourceStringImpl;
    api.getCurrentLanguage = GetCurrentLanguageImpl;
    api.languageIdentifier = LanguageIdentifierImpl;
    api.consoleWrite = ConsoleWriteImpl;
    api.setStatusBusy = SetStatusBusyImpl;
    api.setStatusText = SetStatusTextImpl;
    api.setStatusPercent = SetStatusPercentImpl;
    api.clearStatus = ClearStatusImpl;
    api.messageBox = MessageBoxImpl;
    api.queryInputState = QueryInputStateImpl;
    api.openWebPage = OpenWebPageImpl;
    api.requestGlobalUpdate = RequestGlobalUpdateImpl;
    api.allocContainer = AllocContainerImpl;
    api.freeContainer = FreeContainerImpl;
    api.findParamValue = FindParamValueImpl;
    api.paramValueType = ParamValueTypeImpl;
    api.readFloatParam = ReadFloatImpl;
    api.readInt32Param = ReadInt32Impl;
    api.readBoolParam = ReadBoolImpl;
    api.readVectorParam = ReadVectorImpl;
    api.readStringParam = ReadStringImpl;
    api.readFilenameParam = ReadFilenameImpl;
    api.writeFloatParam = WriteFloatImpl;
    api.writeInt32Param = WriteInt32Impl;
    api.writeBoolParam = WriteBoolImpl;
    api.writeVectorParam = WriteVectorImpl;
    api.writeStringParam = WriteStringImpl;
    api.writeFilenameParam = WriteFilenameImpl;
    api.getNodeContainer = GetNodeContainerImpl;
    api.getNodeDocument = GetNodeDocumentImpl;
    api.getNodeType = GetNodeTypeImpl;
    api.firstMaterialOf = FirstMaterialImpl;
    api.firstObjectOf = FirstObjectImpl;
    api.firstTagOf = FirstTagImpl;
    api.firstShaderOf = FirstShaderImpl;
    api.firstChildOf = FirstChildImpl;
    api.nextSiblingOf = NextSiblingImpl;
    api.markNodeChanged = MarkNodeChangedImpl;
    api.getDocumentTime = GetDocumentTimeImpl;
    api.getDocumentFps = GetDocumentFpsImpl;
    api.setDocumentTime = SetDocumentTimeImpl;
    api.evaluateDocument = EvaluateDocumentImpl;
    api.loadNodeDescription = LoadNodeDescriptionImpl;
    api.descriptionParameter = DescriptionParameterImpl;
    api.allocBitmap = AllocBitmapImpl;
    api.loadBitmapFile = LoadBitmapFileImpl;
    api.getBitmapSize = GetBitmapSizeImpl;
    api.readBitmapRow = ReadBitmapRowImpl;
    api.freeBitmap = FreeBitmapImpl;
    api.pathExists = PathExistsImpl;
    api.allocFile = AllocFileImpl;
    api.openFileForWrite = OpenFileForWriteImpl;
    api.writeFileBytes = WriteFileBytesImpl;
    api.closeFile = CloseFileImpl;
    api.freeFile = FreeFileImpl;
    api.parallelFor = ParallelForImpl;
    api.cpuYield = CpuYieldImpl;
    api.loadLibraryExW = LoadLibraryExWImpl;
    api.getProcAddress = GetProcAddressImpl;
    api.freeLibrary = FreeLibraryImpl;
    api.getLastError = GetLastErrorImpl;
    api.multiByteToWideChar = MultiByteToWideCharImpl;
    return api;
}

}  // namespace standin
