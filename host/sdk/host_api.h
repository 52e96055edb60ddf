// The binary interface between the host and a plug-in module: the host's function table, the
// opaque handles it hands out, the records that cross by value, and the host's constants.
// The plug-in reaches the host only through this table, received at initialisation; it has no
// link-time dependency on the host program.
#pragma once

#include <cstdint>

// Opaque handles: complete types exist only inside the host.
struct HostContext;      // the host instance that built the table
struct HostNode;         // a node of a document: shader, material, object, tag, scene hook
struct HostDocument;     // a scene document
struct HostContainer;    // a parameter container keyed by description id
struct HostValue;        // one value held by a container
struct HostDescription;  // a node type's parameter description
struct HostBitmap;       // a decoded image
struct HostFile;         // a file being written
struct HostLanguage;     // a user-interface language
struct HostResource;     // a plug-in's loaded resource folder (strings, descriptions)
struct HostThread;       // a host thread (evaluation context)

class NodeData;
using NodeDataAllocFn = NodeData* (*)();

// ---- records that cross by value ----

// A time as a fraction, seconds = numerator / denominator.
struct HostTime {
    double numerator = 0.0;
    double denominator = 1.0;
};

struct HostVector {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// The id of an element of a parameter description; level 0 is the parameter id.
struct DescriptionId {
    int32_t depth = 0;
    int32_t level[3] = {0, 0, 0};

    constexpr DescriptionId() = default;
    constexpr explicit DescriptionId(int32_t id) : depth(1), level{id, 0, 0} {}
    constexpr int32_t LevelId(int32_t index) const {
        return index >= 0 && index < depth ? level[index] : 0;
    }
};

// The message data of HOST_MSG_PANEL_BUTTON.
struct PanelButtonData {
    DescriptionId id;
};

// What the host hands to render preparation for one pass.
struct RenderPassInfo {
    HostTime renderTime;
};

// One colour query of the renderer: texture position and the sample's time.
struct ColorSample {
    double u = 0.0;
    double v = 0.0;
    double time = 0.0;  // s
};

// ---- versions and module entry ----

inline constexpr int32_t HOST_API_MIN_VERSION = 25108;  // the oldest host this SDK accepts

// Codes of the module entry c4d_main(code, p1, p2, p3).
inline constexpr int32_t ENTRYMSG_INIT = 1;   // p1: const HostApi*, p2: module file name (UTF-8)
inline constexpr int32_t ENTRYMSG_START = 2;  // register plug-ins
inline constexpr int32_t ENTRYMSG_END = 3;    // last reference released
inline constexpr int32_t ENTRYMSG_PROBE = 4;  // answered with ENTRYRESULT_PROBE
inline constexpr int32_t ENTRYMSG_PLUGIN_MESSAGE = 6;  // p1: message id (intptr_t), p2: data

inline constexpr int32_t ENTRYRESULT_OK = 1;
inline constexpr int32_t ENTRYRESULT_FALSE = 0;
inline constexpr int32_t ENTRYRESULT_UNHANDLED = -1;
inline constexpr int32_t ENTRYRESULT_REFUSED = -3;
inline constexpr int32_t ENTRYRESULT_PROBE = 5;

// Plug-in messages (ENTRYMSG_PLUGIN_MESSAGE ids).
inline constexpr int32_t PLUGINMSG_RESOURCE_INIT = 1;

// ---- constants of the host operations ----

inline constexpr int32_t PLUGINTYPE_SHADER = 1;
inline constexpr int32_t PLUGINTYPE_SCENEHOOK = 2;

inline constexpr int32_t TARGETAUDIENCE_ALL = 15;
inline constexpr int32_t WRITEMETA_DEFAULT = 0;

inline constexpr int32_t VALUETYPE_NONE = 0;
inline constexpr int32_t VALUETYPE_BOOL = 14;
inline constexpr int32_t VALUETYPE_INT32 = 15;
inline constexpr int32_t VALUETYPE_FLOAT = 19;
inline constexpr int32_t VALUETYPE_VECTOR = 20;
inline constexpr int32_t VALUETYPE_STRING = 21;
inline constexpr int32_t VALUETYPE_FILENAME = 22;

inline constexpr int32_t INITRENDERRESULT_OK = 0;
inline constexpr int32_t INITRENDERRESULT_OUTOFMEMORY = -100;
inline constexpr int32_t INITRENDERRESULT_UNKNOWNERROR = -102;

inline constexpr int32_t EXECUTIONRESULT_OK = 0;

inline constexpr int32_t HOST_MSG_PANEL_BUTTON = 18;
inline constexpr int32_t ELEMENT_LABEL = 1;
inline constexpr int32_t ELEMENT_SHORT_LABEL = 2;
inline constexpr int32_t DESCFLAGS_DESC_LOADED = 2;
inline constexpr int32_t DIRTYFLAGS_DATA = 4;
inline constexpr int32_t BUILDFLAGS_NONE = 0;

inline constexpr int32_t INPUT_DEVICE_KEYBOARD = 1;
inline constexpr int32_t INPUT_CHANNEL_ESCAPE = 61723;
inline constexpr int32_t INPUT_RESULT_VALUE = 1;  // id of the key state in the result container

inline constexpr int32_t GEMB_ICONEXCLAMATION = 1;

inline constexpr int32_t IMAGERESULT_OK = 1;
inline constexpr int32_t IMAGERESULT_NOTEXISTING = -1;
inline constexpr int32_t IMAGERESULT_WRONGTYPE = 2;
inline constexpr int32_t IMAGERESULT_OUTOFMEMORY = 3;
inline constexpr int32_t IMAGERESULT_FILEERROR = 4;      // not a file, or unreadable
inline constexpr int32_t IMAGERESULT_FILESTRUCTURE = 5;  // damaged or cut short

inline constexpr int32_t COLORMODE_RGBf = 3;  // three floats per pixel, 12-byte step
inline constexpr int32_t PIXELCNT_NONE = 0;

inline constexpr int32_t FILEOPEN_WRITE = 2;
inline constexpr int32_t FILEDIALOG_NONE = 0;
inline constexpr int32_t BYTEORDER_V_INTEL = 1;

inline constexpr int32_t STRINGENCODING_UTF8 = 1;

// Windows loader constants, with their platform values.
inline constexpr uint32_t CP_UTF8 = 65001;
inline constexpr uint32_t MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr uint32_t LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;

// ---- the function table ----

// Text results are copied into (out, capacity) with a terminating zero; the return value is the
// full length in bytes without the zero, or -1 when there is no such text. A caller whose buffer
// was too small asks again with length + 1 bytes.
// body(user, index) for one index of a parallel loop.
using HostLoopBody = void (*)(void* user, int32_t index);

struct HostApi {
    int32_t apiVersion;  // first value: the host's API version
    int32_t tableSize;   // sizeof(HostApi) as the host knows it
    HostContext* context;

    // memory
    void* (*allocClear)(HostContext*, int64_t size);  // zero-filled block or null
    void (*free)(HostContext*, void* block);

    // registration and resources
    int32_t (*registerShader)(HostContext*, int32_t id, const char* name, int32_t info,
                              NodeDataAllocFn alloc, const char* descriptionName,
                              int32_t diskLevel);
    int32_t (*registerSceneHook)(HostContext*, int32_t id, const char* name, int32_t info,
                                 NodeDataAllocFn alloc, int32_t priority, int32_t diskLevel);
    int32_t (*registerIconFile)(HostContext*, int32_t id, const char* path, int32_t x, int32_t y,
                                int32_t width, int32_t height, int32_t flags);
    HostResource* (*initPluginResource)(HostContext*, const char* resourceFolder);
    void (*freePluginResource)(HostContext*, HostResource*);
    int64_t (*loadResourceString)(HostContext*, const HostResource*, int32_t id, char* out,
                                  int64_t capacity);
    HostLanguage* (*getCurrentLanguage)(HostContext*);
    int64_t (*languageIdentifier)(HostContext*, const HostLanguage*, char* out, int64_t capacity);

    // console, status bar, dialogs, input, web
    void (*consoleWrite)(HostContext*, const char* text, int32_t audience, int32_t flags);
    void (*setStatusBusy)(HostContext*);
    void (*setStatusText)(HostContext*, const char* text);
    void (*setStatusPercent)(HostContext*, int32_t percent);
    void (*clearStatus)(HostContext*);
    void (*messageBox)(HostContext*, const char* text, int32_t icon);
    int32_t (*queryInputState)(HostContext*, int32_t device, int32_t channel,
                               HostContainer* result);
    void (*openWebPage)(HostContext*, const char* address);
    void (*requestGlobalUpdate)(HostContext*, int32_t flags);

    // parameter containers
    HostContainer* (*allocContainer)(HostContext*);
    void (*freeContainer)(HostContext*, HostContainer*);
    const HostValue* (*findParamValue)(HostContext*, const HostContainer*, int32_t id);
    int32_t (*paramValueType)(HostContext*, const HostValue*);
    double (*readFloatParam)(HostContext*, const HostContainer*, int32_t id, double fallback);
    int32_t (*readInt32Param)(HostContext*, const HostContainer*, int32_t id, int32_t fallback);
    int32_t (*readBoolParam)(HostContext*, const HostContainer*, int32_t id, int32_t fallback);
    HostVector (*readVectorParam)(HostContext*, const HostContainer*, int32_t id,
                                  HostVector fallback);
    int64_t (*readStringParam)(HostContext*, const HostContainer*, int32_t id, char* out,
                               int64_t capacity);
    int64_t (*readFilenameParam)(HostContext*, const HostContainer*, int32_t id, char* out,
                                 int64_t capacity);
    void (*writeFloatParam)(HostContext*, HostContainer*, int32_t id, double value);
    void (*writeInt32Param)(HostContext*, HostContainer*, int32_t id, int32_t value);
    void (*writeBoolParam)(HostContext*, HostContainer*, int32_t id, int32_t value);
    void (*writeVectorParam)(HostContext*, HostContainer*, int32_t id, HostVector value);
    void (*writeStringParam)(HostContext*, HostContainer*, int32_t id, const char* value);
    void (*writeFilenameParam)(HostContext*, HostContainer*, int32_t id, const char* path);

    // nodes and documents
    HostContainer* (*getNodeContainer)(HostContext*, HostNode*);
    HostDocument* (*getNodeDocument)(HostContext*, HostNode*);
    int32_t (*getNodeType)(HostContext*, HostNode*);
    HostNode* (*firstMaterialOf)(HostContext*, HostDocument*);
    HostNode* (*firstObjectOf)(HostContext*, HostDocument*);
    HostNode* (*firstTagOf)(HostContext*, HostNode*);
    HostNode* (*firstShaderOf)(HostContext*, HostNode*);
    HostNode* (*firstChildOf)(HostContext*, HostNode*);
    HostNode* (*nextSiblingOf)(HostContext*, HostNode*);
    void (*markNodeChanged)(HostContext*, HostNode*, int32_t flags);
    HostTime (*getDocumentTime)(HostContext*, HostDocument*);
    int32_t (*getDocumentFps)(HostContext*, HostDocument*);
    void (*setDocumentTime)(HostContext*, HostDocument*, HostTime time);
    int32_t (*evaluateDocument)(HostContext*, HostDocument*, HostThread* thread, int32_t animation,
                                int32_t expressions, int32_t caches, int32_t buildFlags);

    // descriptions
    int32_t (*loadNodeDescription)(HostContext*, HostDescription*, int32_t nodeType);
    HostContainer* (*descriptionParameter)(HostContext*, HostDescription*, const DescriptionId* id);

    // bitmaps
    HostBitmap* (*allocBitmap)(HostContext*);
    int32_t (*loadBitmapFile)(HostContext*, HostBitmap*, const char* path, int32_t frame);
    void (*getBitmapSize)(HostContext*, const HostBitmap*, int32_t* width, int32_t* height);
    int32_t (*readBitmapRow)(HostContext*, const HostBitmap*, int32_t x, int32_t y, int32_t count,
                             void* buffer, int32_t colorMode, int32_t flags);
    void (*freeBitmap)(HostContext*, HostBitmap*);

    // files
    int32_t (*pathExists)(HostContext*, const char* path, int32_t directory);
    HostFile* (*allocFile)(HostContext*);
    int32_t (*openFileForWrite)(HostContext*, HostFile*, const char* path, int32_t mode,
                                int32_t dialog, int32_t byteOrder, uint32_t type, uint32_t creator);
    int32_t (*writeFileBytes)(HostContext*, HostFile*, const void* data, int64_t size);
    int32_t (*closeFile)(HostContext*, HostFile*);  // true when the complete file is in place
    void (*freeFile)(HostContext*, HostFile*);

    // job system: body(user, i) exactly once for every i in [0, count), chunks of granularity
    // handed out dynamically to the host's workers and the caller; returns when all have run.
    // The body must not throw.
    void (*parallelFor)(HostContext*, int32_t count, int32_t granularity, HostLoopBody body,
                        void* user);
    void (*cpuYield)(HostContext*);

    // library loading (Windows meanings; paths in UTF-16)
    void* (*loadLibraryExW)(HostContext*, const char16_t* path, void* file, uint32_t flags);
    void* (*getProcAddress)(HostContext*, void* module, const char* name);
    int32_t (*freeLibrary)(HostContext*, void* module);
    uint32_t (*getLastError)(HostContext*);  // of the calling thread
    int32_t (*multiByteToWideChar)(HostContext*, uint32_t codePage, uint32_t flags,
                                   const char* text, int32_t length, char16_t* out,
                                   int32_t capacity);
};
