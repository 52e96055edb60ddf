// The stand-in host's state behind one function table: its options, what it has registered,
// the documents with their nodes and parameter containers, and a record of everything shown to
// the user (console, status bar, message boxes, web pages) for the program and for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/job_system.h"
#include "host/sdk/host_api.h"

class NodeData;

// One typed value of a container. Strings and file names are UTF-8.
struct HostValue {
    int32_t type = VALUETYPE_NONE;
    int32_t integer = 0;  // int32 and bool
    double real = 0.0;
    HostVector vector;
    std::string text;  // string and file name
};

struct HostContainer {
    std::map<int32_t, HostValue> values;  // std::map: a found value keeps its address
};

struct HostLanguage {
    std::string identifier;
};

enum class NodeKind { kMaterial, kObject, kTag, kShader, kSceneHook };

struct HostNode {
    ~HostNode();

    NodeKind kind = NodeKind::kShader;
    int32_t type = 0;  // the plug-in id of a plug-in node, else 0
    std::string name;
    HostContext* host = nullptr;
    HostDocument* document = nullptr;
    HostNode* owner = nullptr;  // parent object, owning node of a tag or shader, or parent shader
    std::vector<std::unique_ptr<HostNode>>* siblings = nullptr;  // the list holding this node
    size_t index = 0;                                            // position in that list
    std::unique_ptr<HostContainer> container;
    NodeData* data = nullptr;  // the plug-in's node data; destroyed with the node
    std::vector<std::unique_ptr<HostNode>> children;  // child objects or nested shaders
    std::vector<std::unique_ptr<HostNode>> tags;
    std::vector<std::unique_ptr<HostNode>> shaders;
    int32_t changeCount = 0;  // MarkNodeChanged calls
    int32_t changeFlags = 0;  // their flags, or-ed
};

struct HostDocument {
    HostContext* host = nullptr;
    std::vector<std::unique_ptr<HostNode>> materials;
    std::vector<std::unique_ptr<HostNode>> objects;
    std::vector<std::unique_ptr<HostNode>> hooks;  // one per registered scene hook
    HostTime time{0.0, 1.0};
    int32_t fps = 30;
    int32_t evaluations = 0;
};

// One element of a parameter description: an id with its kind ("int32", "float", "bool",
// "vector", "filename", "string", "button", "static", "group", "separator"), symbol and unit.
struct DescriptionElement {
    int32_t id = 0;
    std::string kind;
    std::string symbol;
    std::string unit;  // "", "angle" (stored in radians) or "length" (stored in centimetres)
    int32_t group = 0;
    HostContainer element;  // ELEMENT_LABEL, ELEMENT_SHORT_LABEL
    // The panel's range in the stored unit (of each component of a vector); the panel offers
    // these values, a script may store others.
    std::optional<double> minimum;
    std::optional<double> maximum;
    // A cycle: an int32 whose values minimum to maximum are named choices, labelled in order.
    bool cycle = false;
    std::vector<std::string> choices;
};

struct HostDescription {
    std::string name;
    std::vector<DescriptionElement> elements;
};

struct HostResource {
    std::string folder;
    std::string stringsLanguage;  // the string table used, e.g. "de-DE"
    std::map<int32_t, std::string> strings;
    std::vector<HostDescription> descriptions;
};

struct RegisteredPlugin {
    int32_t pluginType = 0;  // PLUGINTYPE_SHADER or PLUGINTYPE_SCENEHOOK
    int32_t id = 0;
    std::string name;
    int32_t info = 0;
    NodeDataAllocFn alloc = nullptr;
    std::string descriptionName;
    int32_t priority = 0;
    int32_t diskLevel = 0;
};

struct HostContext {
    explicit HostContext(int workers = standin::JobSystem::DefaultWorkers());
    ~HostContext();
    HostContext(const HostContext&) = delete;
    HostContext& operator=(const HostContext&) = delete;

    // ---- options ----
    // Set through standin::SetLanguage; nullopt: the host has no current language.
    std::optional<std::string> language{"en-US"};
    bool echoConsole = false;       // console lines also to standard output
    bool statusToTerminal = false;  // status and percent as a progress line on standard error
    bool messagesToStderr = false;  // message boxes printed on standard error
    // Scripted ESC state, asked once per QueryInputState; empty: read the terminal when standard
    // input is one, else never held.
    std::function<bool()> escapeState;

    // ---- record of the user interface (guarded by recordMutex) ----
    mutable std::mutex recordMutex;
    std::vector<std::string> console;
    std::vector<std::string> messageBoxes;
    std::vector<std::string> statusLog;  // "busy", "text: ...", "percent: N", "clear"
    std::vector<std::string> webPages;
    std::atomic<int> languageQueries{0};
    std::atomic<int> globalUpdates{0};

    // ---- registry (main thread) ----
    std::vector<RegisteredPlugin> plugins;
    std::map<int32_t, std::string> icons;  // plug-in id -> icon file
    std::vector<std::unique_ptr<HostResource>> resources;

    standin::JobSystem jobs;
    HostLanguage currentLanguage;
    int rawTerminal = -1;  // the terminal switched to unbuffered input for ESC, or -1

    // ---- the status line on the terminal (guarded by terminalMutex; taken after recordMutex
    // where both are held) ----
    std::mutex terminalMutex;
    std::string statusLine;  // what the status line shows; empty when it is not shown
};

namespace standin {

// The host's current language: an identifier such as "de-DE", or none.
void SetLanguage(HostContext& host, std::optional<std::string> identifier);

// True when the host's own texts are German: its language is one of German ("de", any case).
// Without a language the host speaks English, as its choice of string tables does.
bool HostTextsInGerman(const HostContext& host);

std::vector<std::string> ConsoleLines(const HostContext& host);
// Records a console line; with echoConsole it is also printed on standard output.
void RecordConsole(HostContext& host, const std::string& line);

// The status bar as one line on standard error, rewritten in place; shown only with
// statusToTerminal and when standard error is a terminal. Lines printed through
// PrintTerminalLine clear it first and draw it again below them.
void ShowStatusLine(HostContext& host, const std::string& text);
void ClearStatusLine(HostContext& host);
// One line on out (standard output or error), escaped, never on the same line as the status.
void PrintTerminalLine(HostContext& host, std::FILE* out, const std::string& line);

const RegisteredPlugin* FindPlugin(const HostContext& host, int32_t pluginType, int32_t id);
const HostDescription* FindDescription(const HostContext& host, const std::string& name);

std::unique_ptr<HostDocument> NewDocument(HostContext& host);
HostNode* AddMaterial(HostDocument& document, const std::string& name);
// parent null: a top-level object.
HostNode* AddObject(HostDocument& document, HostNode* parent, const std::string& name);
HostNode* AddTag(HostNode& object, const std::string& name);
// A node of a registered shader plug-in with a fresh container, owned by a material, object or
// tag (or nested in a shader); null when no such shader is registered or its allocation or
// initialisation fails.
HostNode* AddShader(HostNode& owner, int32_t shaderId);
// Runs every registered scene hook on the document, in ascending priority.
bool EvaluateScene(HostDocument& document);

// The value kind names used in listings: "int32", "float", ...; "none" for VALUETYPE_NONE.
const char* ValueTypeName(int32_t type);
std::string ValueToText(const HostValue& value);

// True when input holds a press of the Escape key: a lone ESC byte, not one that starts an
// escape sequence (arrow, function and keypad keys: ESC [ ... final byte, ESC O x) or an
// Alt-combination (ESC and the key's byte). An ESC directly before another ESC is a press.
bool LoneEscapeIn(std::string_view input);
// Reads the terminal input pending on fd (switching the terminal to unbuffered input on first
// use); true when it holds a press of the Escape key (LoneEscapeIn). A terminal reports key
// presses, not keys held: a lone ESC byte is the nearest it comes to a held Escape key.
bool TerminalEscapeHeld(HostContext& host, int fd);
// Puts the terminal back after ESC polling.
void RestoreTerminal(HostContext& host);

}  // namespace standin
