/*
 * Builds and queries the host's in-memory state: document node trees, plug-in and description
 * lookups, scene hook evaluation, value text, console and terminal output, and ESC detection on a
 * terminal. MakeNode creates each node and AttachNode places it, recording its list and position
 * so every node can find its siblings. Console recording holds recordMutex and, when echoing,
 * takes terminalMutex inside it, so echoed lines are drawn around the status line.
 * TerminalEscapeHeld switches one terminal to unbuffered input and keeps its old settings in a
 * file-level termios. RestoreTerminal, also run by the HostContext destructor, puts those settings
 * back.
 */
#include "host/host_context.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "host/parameter_text.h"
#include "host/sdk/node_data.h"
#include "host/terminal_text.h"

namespace {

// One saved copy for the whole process, so switching a second descriptor first restores the
// terminal held before.
termios savedTerminal;
// How long an ESC at the end of the pending input waits for the rest of a sequence.
constexpr int kEscapeSequenceWaitMs = 30;

// index is the list size before push_back, so it equals the node's position only while nodes are
// appended and never removed or reordered.
void AttachNode(std::vector<std::unique_ptr<HostNode>>& list, std::unique_ptr<HostNode> node) {
    node->siblings = &list;
    node->index = list.size();
    list.push_back(std::move(node));
}

// Every node gets its own empty container; type and data stay unset for the caller to fill in for
// plug-in nodes.
std::unique_ptr<HostNode> MakeNode(HostContext* host, HostDocument* document, NodeKind kind,
                                   HostNode* owner, const std::string& name) {
    auto node = std::make_unique<HostNode>();
    node->kind = kind;
    node->host = host;
    node->document = document;
    node->owner = owner;
    node->name = name;
    node->container = std::make_unique<HostContainer>();
    return node;
}

}  // namespace

// data is destroyed in place and its memory released with free, so a plug-in's alloc must hand
// back memory that free can release.
HostNode::~HostNode() {
    if (data != nullptr) {
        data->~NodeData();
        std::free(data);
    }
}

// currentLanguage starts at "en-US", matching the default of language, until SetLanguage changes
// both.
HostContext::HostContext(int workers) : jobs(workers) {
    currentLanguage.identifier = "en-US";
}

HostContext::~HostContext() {
    standin::RestoreTerminal(*this);
}

namespace standin {

void SetLanguage(HostContext& host, std::optional<std::string> identifier) {
    host.language = std::move(identifier);
    // nullopt leaves the identifier empty, which stands for no current language.
    host.currentLanguage.identifier = host.language.value_or("");
}

std::vector<std::string> ConsoleLines(const HostContext& host) {
    // Returns a copy taken under the lock, so the caller reads it while other threads may keep
    // appending.
    std::lock_guard lock(host.recordMutex);
    return host.console;
}

bool HostTextsInGerman(const HostContext& host) {
    // Only the first two letters count: "de-AT", "DE" and "deutsch" give true, and no language
    // gives false.
    const std::string& id = host.language.value_or("");
    return id.size() >= 2 && std::tolower(static_cast<unsigned char>(id[0])) == 'd' &&
           std::tolower(static_cast<unsigned char>(id[1])) == 'e';
}

void RecordConsole(HostContext& host, const std::string& line) {
    std::lock_guard lock(host.recordMutex);
    host.console.push_back(line);
    // Printing happens while recordMutex is held; PrintTerminalLine then takes terminalMutex,
    // keeping the header's lock order.
    if (host.echoConsole) PrintTerminalLine(host, stdout, line);
}

namespace {

constexpr const char* kEraseLine = "\r\033[K";

bool StatusOnTerminal(const HostContext& host) {
    // ClearStatusLine skips this check and relies on statusLine being empty whenever nothing was
    // drawn.
    return host.statusToTerminal && isatty(STDERR_FILENO) != 0;
}

}  // namespace

void ShowStatusLine(HostContext& host, const std::string& text) {
    if (!StatusOnTerminal(host)) return;
    std::lock_guard lock(host.terminalMutex);
    host.statusLine = EscapedText(text);
    // No newline is written: the carriage return and erase let the next call overwrite the line in
    // place.
    std::fprintf(stderr, "%s%s", kEraseLine, host.statusLine.c_str());
    std::fflush(stderr);
}

void ClearStatusLine(HostContext& host) {
    std::lock_guard lock(host.terminalMutex);
    if (host.statusLine.empty()) return;
    host.statusLine.clear();
    std::fputs(kEraseLine, stderr);
    std::fflush(stderr);
}

void PrintTerminalLine(HostContext& host, std::FILE* out, const std::string& line) {
    std::lock_guard lock(host.terminalMutex);
    // The status is erased first, the line goes out with its newline, and the status is redrawn on
    // the fresh line below it.
    if (!host.statusLine.empty()) {
        std::fputs(kEraseLine, stderr);
        std::fflush(stderr);
    }
    const std::string shown = EscapedText(line);
    std::fwrite(shown.data(), 1, shown.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
    if (!host.statusLine.empty()) {
        std::fputs(host.statusLine.c_str(), stderr);
        std::fflush(stderr);
    }
}

const RegisteredPlugin* FindPlugin(const HostContext& host, int32_t pluginType, int32_t id) {
    // Linear search; with duplicate registrations the first one wins.
    for (const RegisteredPlugin& p : host.plugins) {
        if (p.pluginType == pluginType && p.id == id) return &p;
    }
    return nullptr;
}

const HostDescription* FindDescription(const HostContext& host, const std::string& name) {
    // Resources are searched in registration order, and the first description with that name wins.
    for (const auto& resource : host.resources) {
        for (const HostDescription& d : resource->descriptions) {
            if (d.name == name) return &d;
        }
    }
    return nullptr;
}

std::unique_ptr<HostDocument> NewDocument(HostContext& host) {
    auto document = std::make_unique<HostDocument>();
    document->host = &host;
    return document;
}

HostNode* AddMaterial(HostDocument& document, const std::string& name) {
    AttachNode(document.materials,
               MakeNode(document.host, &document, NodeKind::kMaterial, nullptr, name));
    return document.materials.back().get();
}

HostNode* AddObject(HostDocument& document, HostNode* parent, const std::string& name) {
    auto& list = parent != nullptr ? parent->children : document.objects;
    AttachNode(list, MakeNode(document.host, &document, NodeKind::kObject, parent, name));
    return list.back().get();
}

HostNode* AddTag(HostNode& object, const std::string& name) {
    AttachNode(object.tags, MakeNode(object.host, object.document, NodeKind::kTag, &object, name));
    return object.tags.back().get();
}

HostNode* AddShader(HostNode& owner, int32_t shaderId) {
    // The plug-in's name becomes the node's name. When initialisation fails, the unique_ptr drops
    // the node and ~HostNode frees its data.
    const RegisteredPlugin* plugin = FindPlugin(*owner.host, PLUGINTYPE_SHADER, shaderId);
    if (plugin == nullptr || plugin->alloc == nullptr) return nullptr;
    auto node = MakeNode(owner.host, owner.document, NodeKind::kShader, &owner, plugin->name);
    node->type = shaderId;
    node->data = plugin->alloc();
    if (node->data == nullptr || !node->data->InitNode(node.get())) return nullptr;
    // A shader nested in another shader goes to that shader's children; any other owner keeps it
    // in its shaders list.
    auto& list = owner.kind == NodeKind::kShader ? owner.children : owner.shaders;
    AttachNode(list, std::move(node));
    return list.back().get();
}

bool EvaluateScene(HostDocument& document) {
    HostContext& host = *document.host;
    std::vector<const RegisteredPlugin*> hooks;
    for (const RegisteredPlugin& p : host.plugins) {
        if (p.pluginType == PLUGINTYPE_SCENEHOOK) hooks.push_back(&p);
    }
    // stable_sort keeps registration order among hooks of equal priority.
    std::stable_sort(hooks.begin(), hooks.end(),
                     [](auto* a, auto* b) { return a->priority < b->priority; });
    for (const RegisteredPlugin* p : hooks) {
        HostNode* node = nullptr;
        // The whole list is scanned, so a later node with the same id wins.
        for (auto& h : document.hooks) {
            if (h->type == p->id) node = h.get();
        }
        if (node == nullptr) {
            auto fresh = MakeNode(&host, &document, NodeKind::kSceneHook, nullptr, p->name);
            fresh->type = p->id;
            fresh->data = p->alloc != nullptr ? p->alloc() : nullptr;
            // A hook whose allocation or initialisation fails is skipped for this pass and tried
            // again on the next evaluation.
            if (fresh->data == nullptr || !fresh->data->InitNode(fresh.get())) continue;
            AttachNode(document.hooks, std::move(fresh));
            node = document.hooks.back().get();
        }
        // The cast relies on a scene hook's alloc returning a SceneHookData.
        static_cast<SceneHookData*>(node->data)
            ->OnSceneEvaluate(node, &document, nullptr, p->priority, 0);
    }
    // Counts every call; the function has no failing path.
    ++document.evaluations;
    return true;
}

const char* ValueTypeName(int32_t type) {
    switch (type) {
        case VALUETYPE_BOOL:
            return "bool";
        case VALUETYPE_INT32:
            return "int32";
        case VALUETYPE_FLOAT:
            return "float";
        case VALUETYPE_VECTOR:
            return "vector";
        case VALUETYPE_STRING:
            return "string";
        case VALUETYPE_FILENAME:
            return "filename";
        default:
            return "none";
    }
}

std::string ValueToText(const HostValue& value) {
    switch (value.type) {
        case VALUETYPE_BOOL:
            return value.integer != 0 ? "true" : "false";
        case VALUETYPE_INT32:
            return std::to_string(value.integer);
        case VALUETYPE_FLOAT:
            return ExactNumberText(value.real);
        case VALUETYPE_VECTOR:
            return "(" + ExactNumberText(value.vector.x) + ", " + ExactNumberText(value.vector.y) +
                   ", " + ExactNumberText(value.vector.z) + ")";
        case VALUETYPE_STRING:
        case VALUETYPE_FILENAME:
            // Text is wrapped in double quotes exactly as stored.
            return "\"" + value.text + "\"";
        default:
            return "none";
    }
}

// Trace for "\x1b[A" (up arrow): the ESC is followed by '[', so j starts at 2, and 'A' lies in @
// to ~, giving i = 4 and no press. With "\x1b\x1b[A", the first ESC precedes another ESC, so it
// counts as a press.
bool LoneEscapeIn(std::string_view input) {
    constexpr char kEscape = '\x1b';
    bool press = false;
    for (size_t i = 0; i < input.size();) {
        if (input[i] != kEscape) {
            ++i;
            continue;
        }
        if (i + 1 == input.size() || input[i + 1] == kEscape) {
            press = true;
            ++i;
        } else if (input[i + 1] == '[') {
            // Control sequence: parameter and intermediate bytes up to a final byte @ to ~.
            size_t j = i + 2;
            while (j < input.size() && !(input[j] >= '@' && input[j] <= '~')) ++j;
            // When no final byte has arrived, j equals the size and the loop ends, so an
            // incomplete sequence never counts as a press.
            i = j + 1;
        } else if (input[i + 1] == 'O') {
            // This may step past the end, which simply ends the loop.
            i += 3;  // single shift: one more byte names the key
        } else {
            i += 2;  // Alt and a key
        }
    }
    return press;
}

bool TerminalEscapeHeld(HostContext& host, int fd) {
    if (isatty(fd) == 0) return false;
    if (host.rawTerminal != fd) {
        RestoreTerminal(host);
        if (tcgetattr(fd, &savedTerminal) != 0) return false;
        termios raw = savedTerminal;
        // With ICANON off, bytes are readable before Enter. With ECHO off, the pressed keys are
        // not shown.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // VMIN and VTIME of 0 make read return at once with whatever is pending, possibly nothing.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSANOW, &raw) != 0) return false;
        host.rawTerminal = fd;
    }
    std::string input;
    const auto drain = [&](int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        // Only the first poll waits timeoutMs; later ones use 0, taking just what is already
        // queued.
        while (poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0) {
            char bytes[256];
            const ssize_t n = read(fd, bytes, sizeof bytes);
            if (n <= 0) break;
            input.append(bytes, static_cast<size_t>(n));
            timeoutMs = 0;
        }
    };
    drain(0);
    // A terminal sends a key's sequence in one write, but it may arrive in parts: an ESC at
    // the end gets a moment for the rest of its sequence.
    if (!input.empty() && input.back() == '\x1b') drain(kEscapeSequenceWaitMs);
    return LoneEscapeIn(input);
}

void RestoreTerminal(HostContext& host) {
    // -1 means no terminal was switched, so calling this again does nothing.
    if (host.rawTerminal >= 0) {
        tcsetattr(host.rawTerminal, TCSANOW, &savedTerminal);
        host.rawTerminal = -1;
    }
}

}  // namespace standin
