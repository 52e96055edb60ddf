// The host operations a plug-in calls, each a thin call through the function table received at
// initialisation. Before initialisation (or after a refused one) every operation does nothing
// and returns its "failed" value: false, null, 0, empty text or the caller's fall-back;
// HostParallelFor then runs the loop on the caller.
#pragma once

#include <cstdint>
#include <functional>

#include "host/sdk/host_api.h"
#include "host/sdk/host_types.h"

// True once the host's table is installed.
bool HostConnected();

// ---- memory ----
void* AllocClear(int64_t size);
void Free(void* block);

// ---- registration and resources ----
bool RegisterShader(int32_t id, const HostString& name, int32_t info, NodeDataAllocFn alloc,
                    const HostString& descriptionName, int32_t diskLevel);
bool RegisterSceneHook(int32_t id, const HostString& name, int32_t info, NodeDataAllocFn alloc,
                       int32_t priority, int32_t diskLevel);
bool RegisterIconFile(int32_t id, const HostFilename& file, int32_t x, int32_t y, int32_t width,
                      int32_t height, int32_t flags);
// Loads the plug-in's resource folder (PluginResourceFolder); a second call reloads it.
bool InitPluginResource();
void FreePluginResource();
// Empty when the resource is not loaded or holds no such string.
HostString LoadResourceString(int32_t id);
HostFilename PluginFolder();          // the folder of the plug-in module file
HostFilename PluginResourceFolder();  // PluginFolder/res
HostLanguage* GetCurrentLanguage();   // null when the host has no current language
HostString GetIdentifier(const HostLanguage* language);

// ---- console, status bar, dialogs, input, web ----
void ConsoleWrite(const HostString& text, int32_t audience, int32_t flags);
void SetStatusBusy();
void SetStatusText(const HostString& text);
void SetStatusPercent(int32_t percent);
void ClearStatus();
void HostMessageBox(const HostString& text, int32_t icon);
bool QueryInputState(int32_t device, int32_t channel, HostContainer* result);
void OpenWebPage(const HostString& address);
void RequestGlobalUpdate(int32_t flags);

// ---- parameter containers ----
HostContainer* AllocContainer();
void FreeContainer(HostContainer*& container);
const HostValue* FindParamValue(const HostContainer* container, int32_t id);
int32_t ParamValueType(const HostValue* value);  // VALUETYPE_NONE for null
double ReadFloatParam(const HostContainer* container, int32_t id, double fallback = 0.0);
int32_t ReadInt32Param(const HostContainer* container, int32_t id, int32_t fallback = 0);
bool ReadBoolParam(const HostContainer* container, int32_t id, bool fallback = false);
HostVector ReadVectorParam(const HostContainer* container, int32_t id, HostVector fallback = {});
HostString ReadStringParam(const HostContainer* container, int32_t id);      // empty when absent
HostFilename ReadFilenameParam(const HostContainer* container, int32_t id);  // unset when absent
void WriteFloatParam(HostContainer* container, int32_t id, double value);
void WriteInt32Param(HostContainer* container, int32_t id, int32_t value);
void WriteBoolParam(HostContainer* container, int32_t id, bool value);
void WriteVectorParam(HostContainer* container, int32_t id, HostVector value);
void WriteStringParam(HostContainer* container, int32_t id, const HostString& value);
void WriteFilenameParam(HostContainer* container, int32_t id, const HostFilename& value);

// ---- nodes and documents ----
HostContainer* GetNodeContainer(HostNode* node);
HostDocument* GetNodeDocument(HostNode* node);
int32_t GetNodeType(HostNode* node);
HostNode* FirstMaterialOf(HostDocument* document);
HostNode* FirstObjectOf(HostDocument* document);
HostNode* FirstTagOf(HostNode* object);
HostNode* FirstShaderOf(HostNode* owner);
HostNode* FirstChildOf(HostNode* node);
HostNode* NextSiblingOf(HostNode* node);
void MarkNodeChanged(HostNode* node, int32_t flags);
HostTime GetDocumentTime(HostDocument* document);
int32_t GetDocumentFps(HostDocument* document);
void SetDocumentTime(HostDocument* document, HostTime time);
HostTime TimeFromFraction(int64_t numerator, int64_t denominator);
bool EvaluateDocument(HostDocument* document, HostThread* thread, bool animation, bool expressions,
                      bool caches, int32_t buildFlags);

// ---- descriptions ----
bool LoadNodeDescription(HostDescription* description, int32_t nodeType);
HostContainer* DescriptionParameter(HostDescription* description, const DescriptionId& id);

// ---- bitmaps ----
HostBitmap* AllocBitmap();
int32_t LoadBitmapFile(HostBitmap* bitmap, const HostFilename& file, int32_t frame);
void GetBitmapSize(const HostBitmap* bitmap, int32_t& width, int32_t& height);
// count pixels of row y from column x; COLORMODE_RGBf writes 3 floats per pixel.
bool ReadBitmapRow(const HostBitmap* bitmap, int32_t x, int32_t y, int32_t count, void* buffer,
                   int32_t colorMode, int32_t flags);
void FreeBitmap(HostBitmap*& bitmap);

// ---- files ----
bool PathExists(const HostFilename& path, bool directory);
HostFile* AllocFile();
// The host writes under a temporary name in the same folder and puts the file in place when it
// is closed after every write succeeded.
bool OpenFileForWrite(HostFile* file, const HostFilename& path, int32_t mode, int32_t dialog,
                      int32_t byteOrder, uint32_t type, uint32_t creator);
bool WriteFileBytes(HostFile* file, const void* data, int64_t size);
bool CloseFile(HostFile* file);  // true when the complete file is in place under its name
void FreeFile(HostFile*& file);
constexpr uint32_t FourCharCode(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d));
}

// ---- job system ----
// body(i) exactly once for every i in [0, count) on the host's workers (the caller helps) in
// dynamically handed-out chunks of granularity; returns when all have run. An exception thrown
// by a body stops the handing-out of further indices and is rethrown here after the loop.
void HostParallelFor(int32_t count, int32_t granularity, const std::function<void(int32_t)>& body);
