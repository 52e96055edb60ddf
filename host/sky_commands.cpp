/*
 * Implements the host's export and render commands on a sky shader node. Each command parses its
 * arguments with ParseCommandLine, which gathers known options, NAME=VALUE settings and the lines
 * of --params files read by ReadParameterFile. PrepareScene then builds a document holding one
 * material with the first registered shader plug-in, resolves the settings against the shader's
 * description, applies them and records the ids the user set. Export fills in the folder, name and
 * range, plans the size of its HDR output, refuses when free space is short, presses the plug-in's
 * export button and explains a failure from the message boxes it records. Render prepares a render
 * pass, samples colours over a grid from a pool of threads and writes the grid as HDR and as a
 * tone-mapped PNG.
 */
#include "host/sky_commands.h"

#include <fcntl.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "host/host_cli.h"
#include "host/host_file.h"
#include "host/parameter_text.h"
#include "host/sdk/node_data.h"
#include "host/setting_notes.h"
#include "host/terminal_text.h"

namespace standin {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultRenderWidth = 1024;  // px
constexpr int kMinRenderWidth = 8;         // px, the narrowest HDR scanline
constexpr int kMaxRenderWidth = 32767;     // px, the widest HDR scanline
// Rows a render worker claims with one fetch_add; at the default width of 1024 the 512 rows make
// 128 such blocks.
constexpr int kRowsPerTask = 4;
// A parameter file holds at most some hundred settings; anything larger is not one (an endless
// device, a wrong file).
constexpr size_t kMaxParameterFileBytes = size_t{1} << 20;
// The three bytes erased from the start of a parameter file's text when it opens with them.
constexpr const char* kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Removes spaces, tabs, CR and LF from both ends only, so "  a b \r" gives "a b"; text of nothing
// but such characters gives an empty string.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A line of a parameter file without its comment: a # at the start of the line or after a space
// or tab begins one. A # inside a word stays, as names and paths may hold one (sky#2,
// /maps/#1.png); a value with a space before a # is given on the command line instead.
std::string WithoutComment(const std::string& line) {
    // Only the first # that qualifies counts: "sun=1 # x" gives "sun=1 " (the caller trims it),
    // while "name=sky#2" is kept whole.
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

// "a folder", "a FIFO (named pipe)": what a path that is not a regular file is.
std::string FileKindWords(mode_t mode, bool german) {
    // The non-regular kinds are tested first; a regular file gives "a file" and any other mode the
    // words for an unknown kind.
    if (S_ISDIR(mode)) return german ? "ein Ordner" : "a folder";
    if (S_ISFIFO(mode)) return german ? "eine FIFO (benannte Pipe)" : "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return german ? "ein Socket" : "a socket";
    if (S_ISCHR(mode)) return german ? "ein zeichenorientiertes Gerät" : "a character device";
    if (S_ISBLK(mode)) return german ? "ein blockorientiertes Gerät" : "a block device";
    if (S_ISREG(mode)) return german ? "eine Datei" : "a file";
    return german ? "eine Datei unbekannter Art" : "a file of an unknown kind";
}

// Trims the text and parses it with an empty unit, so the number is taken without a unit suffix.
bool ParseDouble(const std::string& text, double& out) {
    return ParseStoredNumber(Trim(text), "", out);
}

// Base 10; the whole trimmed text must be consumed and errno catches an out-of-range value, so
// "12x" and "99999999999999999999" fail while " 7 " gives 7. The bounds lo and hi are inclusive,
// and out is written even when the result is false.
bool ParseInt(const std::string& text, long long lo, long long hi, long long& out) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(t.c_str(), &end, 10);
    return errno == 0 && end == t.c_str() + t.size() && out >= lo && out <= hi;
}

// No folder part: neither separator (the host's file names are also Windows names) nor "..".
bool IsPlainFileName(const std::string& name) {
    // Only the whole name ".." is refused, so "a..b", "." and an empty name all pass.
    return name.find_first_of("/\\") == std::string::npos && name != "..";
}

// A name that parses as a whole number from 0 to 2147483647 matches an element by id; any other
// name is upper-cased and matches a symbol either as it is or behind kSymbolPrefix, so "sun_mode"
// finds SUN_MODE or the prefixed symbol. Groups and separators are never matched, and the first
// element that matches wins.
const DescriptionElement* FindElement(const HostDescription& d, const std::string& name) {
    long long id = 0;
    const bool numeric = ParseInt(name, 0, 2147483647, id);
    const std::string upper = Upper(name);
    for (const DescriptionElement& e : d.elements) {
        if (e.kind == "group" || e.kind == "separator") continue;
        if (numeric ? e.id == id : (e.symbol == upper || e.symbol == kSymbolPrefix + upper)) {
            return &e;
        }
    }
    return nullptr;
}

// Parses raw by the element's kind into v; the type is set only after the value has parsed, and
// any kind not handled here (a button, a static) is refused.
bool ParseValue(const DescriptionElement& e, const std::string& raw, HostValue& v) {
    const std::string text = Trim(raw);
    if (e.kind == "float") {
        if (!ParseStoredNumber(text, e.unit, v.real)) return false;
        v.type = VALUETYPE_FLOAT;
        return true;
    }
    if (e.kind == "int32") {
        long long n = 0;
        if (!ParseInt(text, -2147483648LL, 2147483647LL, n)) return false;
        v.type = VALUETYPE_INT32;
        v.integer = static_cast<int32_t>(n);
        return true;
    }
    if (e.kind == "bool") {
        // Bool words are matched in any case: "Yes" and "on" give 1, "off" gives 0, anything else
        // fails.
        const std::string t = Upper(text);
        if (t == "TRUE" || t == "1" || t == "ON" || t == "YES") {
            v.integer = 1;
        } else if (t == "FALSE" || t == "0" || t == "OFF" || t == "NO") {
            v.integer = 0;
        } else {
            return false;
        }
        v.type = VALUETYPE_BOOL;
        return true;
    }
    if (e.kind == "vector") {
        // Commas become spaces and a pair of enclosing parentheses is dropped, so "(1, 0.5,2)"
        // becomes "1  0.5 2" and parses to three components.
        std::string t = text;
        std::replace(t.begin(), t.end(), ',', ' ');
        // The parentheses are removed only when both are present; "(1 2 3" keeps its "(" and the
        // first number then fails to parse.
        if (!t.empty() && t.front() == '(' && t.back() == ')') t = t.substr(1, t.size() - 2);
        double c[3];
        size_t pos = 0;
        // Each component starts at the next non-space and ends at the following space or at the
        // end; fewer than three numbers leaves b at npos and fails.
        for (double& x : c) {
            const size_t b = t.find_first_not_of(' ', pos);
            if (b == std::string::npos) return false;
            pos = t.find(' ', b);
            if (!ParseDouble(t.substr(b, pos == std::string::npos ? std::string::npos : pos - b),
                             x)) {
                return false;
            }
        }
        // Text after the third number fails the whole value, so "1 2 3 4" is refused.
        if (pos != std::string::npos && t.find_first_not_of(' ', pos) != std::string::npos) {
            return false;
        }
        v.type = VALUETYPE_VECTOR;
        v.vector = {c[0], c[1], c[2]};
        return true;
    }
    if (e.kind == "filename" || e.kind == "string") {
        // A filename or string takes the trimmed text as it is, an empty text included.
        v.type = e.kind == "filename" ? VALUETYPE_FILENAME : VALUETYPE_STRING;
        v.text = text;
        return true;
    }
    return false;
}

// Words for the error message of ResolveSettings; a kind not listed here, such as string or
// filename, is described as a text.
const char* KindWords(const std::string& kind, const std::string& unit) {
    if (kind == "float") {
        if (unit == "angle") return "a number (radians, or degrees with the suffix deg)";
        if (unit == "length") return "a number (centimetres, or metres with the suffix m)";
        return "a number";
    }
    if (kind == "int32") return "a whole number";
    if (kind == "bool") return "true or false";
    if (kind == "vector") return "three numbers r,g,b";
    return "a text";
}

// ---- the shader node the commands work on ----

struct ShaderScene {
    // Owns the document that MakeScene creates; node and description are set by MakeScene and are
    // not owned here.
    std::unique_ptr<HostDocument> document;
    HostNode* node = nullptr;
    const HostDescription* description = nullptr;
};

// Uses the first registered plug-in of the shader type and fails, with a sentence in error, when
// none is registered, when its description is not loaded or when the node or its container is
// missing. scene.document is already set when the node check fails.
bool MakeScene(HostContext& host, ShaderScene& scene, std::string& error) {
    const RegisteredPlugin* shader = nullptr;
    for (const RegisteredPlugin& p : host.plugins) {
        if (p.pluginType == PLUGINTYPE_SHADER) {
            shader = &p;
            break;
        }
    }
    if (shader == nullptr) {
        error = "no shader plug-in is registered";
        return false;
    }
    scene.description = FindDescription(host, shader->descriptionName);
    if (scene.description == nullptr) {
        error = "the shader's description " + shader->descriptionName + " is not loaded";
        return false;
    }
    scene.document = NewDocument(host);
    HostNode* material = AddMaterial(*scene.document, "Sky");
    scene.node = AddShader(*material, shader->id);
    if (scene.node == nullptr || !scene.node->container) {
        error = "the shader node could not be created";
        return false;
    }
    return true;
}

// 0 when the description has no element of that symbol.
int32_t IdOf(const HostDescription& d, const char* symbol) {
    const DescriptionElement* e = FindElement(d, symbol);
    return e != nullptr ? e->id : 0;
}

// Options of a command: "--name value" pairs it knows, NAME=VALUE settings, --params FILE.
struct CommandLine {
    // Options in the order given, each with exactly the number of values its valueCounts entry
    // names.
    std::vector<std::pair<std::string, std::vector<std::string>>> options;
    // Settings from --set, --params and bare NAME=VALUE arguments in the order given; Apply
    // assigns them in this order, so a later one replaces an earlier one for the same id.
    std::vector<ParameterSetting> settings;
    bool help = false;  // -h or --help: the rest of the line is not read

    // The last occurrence: a repeated option takes its last value.
    const std::vector<std::string>* Find(const std::string& name) const {
        // Searches from the back so that the last occurrence of a repeated option is found.
        for (auto o = options.rbegin(); o != options.rend(); ++o) {
            if (o->first == name) return &o->second;
        }
        return nullptr;
    }
};

// valueCounts: option -> number of values it takes.
bool ParseCommandLine(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, int>>& valueCounts,
                      CommandLine& line, std::string& error) {
    // Arguments are read left to right: -h or --help ends the parse at once as a success, so an
    // error after it is never reported, while an error before it stops the parse first.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            line.help = true;
            return true;
        }
        // --set and --params are known to every command and take the next argument whatever it
        // looks like.
        if (a == "--set" || a == "--params") {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            const std::string& v = args[++i];
            if (a == "--params") {
                // The file's settings are appended at this point, so they keep their place between
                // settings given before and after --params.
                if (!ReadParameterFile(v, line.settings, error)) return false;
                continue;
            }
            const size_t eq = v.find('=');
            if (eq == std::string::npos) {
                error = "--set needs NAME=VALUE, not '" + EchoValue(v) + "'";
                return false;
            }
            line.settings.push_back({v.substr(0, eq), v.substr(eq + 1)});
            continue;
        }
        // Any other argument starting with -- must be named in valueCounts; a single-dash argument
        // falls through to the NAME=VALUE check below and is refused there when it holds no '='.
        if (a.rfind("--", 0) == 0) {
            const auto known = std::find_if(valueCounts.begin(), valueCounts.end(),
                                            [&](const auto& p) { return p.first == a; });
            if (known == valueCounts.end()) {
                error = "unknown option " + EchoValue(a);
                return false;
            }
            std::vector<std::string> values;
            // Values are taken verbatim, even when they start with a dash: "--range 5 -3" gives
            // the values 5 and -3.
            for (int k = 0; k < known->second; ++k) {
                if (i + 1 >= args.size()) {
                    error = a + " needs " + std::to_string(known->second) + " value(s)";
                    return false;
                }
                values.push_back(args[++i]);
            }
            line.options.emplace_back(a, std::move(values));
            continue;
        }
        const size_t eq = a.find('=');
        // A missing '=' or an empty name ("=5") is refused.
        if (eq == std::string::npos || eq == 0) {
            error = "expected NAME=VALUE or an option, not '" + EchoValue(a) + "'";
            return false;
        }
        line.settings.push_back({a.substr(0, eq), a.substr(eq + 1)});
    }
    return true;
}

void Apply(HostNode& node, const std::vector<std::pair<int32_t, HostValue>>& values) {
    // Assignments in order: a later value for the same id replaces an earlier one.
    for (const auto& [id, value] : values) node.container->values[id] = value;
}

// Prints the message with the program's prefix on stderr and gives the usage exit code, so a
// caller can return the result directly.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "helioscape-host: %s\n", message.c_str());
    return kExitUsage;
}

// The settings of the command line resolved against the shader's description and applied;
// given receives the ids the user set.
int PrepareScene(HostContext& host, const CommandLine& line, ShaderScene& scene,
                 std::set<int32_t>& given) {
    // A scene that cannot be built gives the plug-in failure code, a setting that does not resolve
    // the usage code; in both cases no setting has been applied.
    std::string error;
    if (!MakeScene(host, scene, error)) {
        std::fprintf(stderr, "helioscape-host: %s\n", error.c_str());
        return kExitPluginFailure;
    }
    std::vector<std::pair<int32_t, HostValue>> values;
    if (!ResolveSettings(*scene.description, line.settings, values, error)) {
        return UsageError(error);
    }
    Apply(*scene.node, values);
    // A set, so an id set twice is recorded once.
    for (const auto& [id, value] : values) given.insert(id);
    return kExitOk;
}

// A note of the host's own, on its console.
void PrintNote(HostContext& host, const std::string& note) {
    // Goes through the host's console record with the prefix and the word for a note in the host's
    // language.
    RecordConsole(host, std::string("helioscape-host: ") +
                            (HostTextsInGerman(host) ? "Hinweis: " : "note: ") + note);
}

void PrintSettingNotes(HostContext& host, const ShaderScene& scene,
                       const std::set<int32_t>& given) {
    // One note line per entry that SettingNotes returns for the applied values and the ids the
    // user gave.
    for (const std::string& note :
         SettingNotes(*scene.description, *scene.node->container, given, HostTextsInGerman(host))) {
        PrintNote(host, note);
    }
}

// A folder the user must have made: both commands refuse to write anywhere else. True, with a
// line that says what the path is instead, when it is not an existing folder.
bool RefuseMissingFolder(HostContext& host, const std::string& folder) {
    // Returns false only when stat succeeds and the path is a folder; every other case prints one
    // line on stderr and returns true.
    const bool german = HostTextsInGerman(host);
    const std::string shown = EchoPath(folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return false;
        PrintTerminalLine(host, stderr,
                          "helioscape-host: " + shown + (german ? " ist " : " is ") +
                              FileKindWords(info.st_mode, german) +
                              (german ? ", kein Ordner" : ", not a folder"));
        return true;
    }
    // Saved before EchoPath or a further stat can change errno.
    const int error = errno;
    std::string line;
    if (error == ENOENT) {
        line = german ? "den Ordner " + shown + " gibt es nicht; zuerst anlegen, z. B. mkdir -p " +
                            shown
                      : "the folder " + shown + " does not exist; create it first, e.g. mkdir -p " +
                            shown;
    } else if (error == ENOTDIR) {
        // A part of the path is no folder: name the first one that exists.
        fs::path part = fs::path(folder).parent_path();
        while (!part.empty() && ::stat(part.c_str(), &info) != 0) part = part.parent_path();
        // When no part of a relative path exists the walk ends empty and the kind words stay
        // empty; info is reused from the last stat that succeeded.
        const std::string kind = part.empty() ? "" : FileKindWords(info.st_mode, german);
        line = german ? "den Ordner " + shown + " kann es nicht geben: " + EchoPath(part.string()) +
                            " ist " + kind + ", kein Ordner"
                      : "the folder " + shown + " cannot exist: " + EchoPath(part.string()) +
                            " is " + kind + ", not a folder";
    } else {
        // Any other error, such as a permission refusal, is given with the system's text for it.
        line = (german ? "der Ordner " + shown + " ist nicht erreichbar: "
                       : "the folder " + shown + " cannot be reached: ") +
               std::strerror(error);
    }
    PrintTerminalLine(host, stderr, "helioscape-host: " + line);
    return true;
}

// The system's reason for the last failed file write, on the line after the failure's own
// message, as a map that cannot be loaded has its reason.
void PrintWriteFailureReason(HostContext& host) {
    // Prints nothing when no write failure is recorded; callers call ForgetWriteFailure before
    // their write so that an older failure is not reported as this one's reason.
    const std::optional<WriteFailure> failure = LastWriteFailure();
    if (!failure) return;
    PrintTerminalLine(host, stderr,
                      std::string(HostTextsInGerman(host) ? "helioscape-host: Grund: "
                                                          : "helioscape-host: reason: ") +
                          std::strerror(failure->error));
}

// The free bytes of the file system holding folder for this process, or nothing when it is no
// folder (the export reports that itself).
std::optional<uint64_t> FreeBytes(const std::string& folder) {
    // Checks that the path is a folder before statvfs, so a path that is missing or not a folder
    // gives nothing and is reported by the code that writes.
    struct stat kind {};
    struct statvfs info {};
    if (::stat(folder.c_str(), &kind) != 0 || !S_ISDIR(kind.st_mode) ||
        ::statvfs(folder.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // f_bavail counts the blocks free to a process without special rights, as opposed to all free
    // blocks.
    const uint64_t blocks = info.f_bavail;
    // The fragment size is the unit of f_bavail; the block size is used only when the fragment
    // size is 0.
    const uint64_t size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    // A product that would not fit in 64 bits is saturated to UINT64_MAX; a size of 0 gives 0 free
    // bytes.
    if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
    return blocks * size;
}

// The percentage is truncated: 3 of 512 rows gives " [0%]", 256 gives " [50%]"; an empty total
// gives " [100%]".
std::string Percent(int done, int all) {
    return " [" + std::to_string(all > 0 ? static_cast<int>(done * 100.0 / all) : 100) + "%]";
}

// Close is called even when the write failed, and the result is true only when both the write and
// the close succeeded.
bool WriteAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
    HostFile file;
    if (!OpenForWrite(file, path)) return false;
    const bool written = WriteBytes(file, bytes.data(), static_cast<int64_t>(bytes.size()));
    return Close(file) && written;
}

// Output callback for the stb writers: appends size bytes from data to the vector passed as
// context, so the whole image is encoded in memory before any file is opened.
void AppendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    const auto* p = static_cast<const unsigned char*>(data);
    out->insert(out->end(), p, p + size);
}

}  // namespace

// Appends to settings in line order; settings from earlier lines stay appended when a later line
// fails, and callers stop on a false result.
bool ReadParameterFile(const std::string& path, std::vector<ParameterSetting>& settings,
                       std::string& error) {
    const std::string shown = "parameter file " + EchoPath(path);
    // Only a regular file is read: a FIFO would block the open until a writer came and a device
    // never ends. The kind is checked before the open and again on the opened descriptor, which
    // O_NONBLOCK keeps from blocking should the path have been swapped for a FIFO in between.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = shown + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = shown + " is " + FileKindWords(info.st_mode, false) + ", not a regular file";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = shown + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = shown + " is " + FileKindWords(info.st_mode, false) + ", not a regular file";
        ::close(fd);
        return false;
    }
    const std::string tooLarge =
        shown + " is larger than " + std::to_string(kMaxParameterFileBytes >> 20) + " MiB";
    // The size reported by fstat is checked before any byte is read.
    if (static_cast<uint64_t>(info.st_size) > kMaxParameterFileBytes) {
        error = tooLarge;
        ::close(fd);
        return false;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = shown + " cannot be read: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The file may grow while it is read.
        if (text.size() > kMaxParameterFileBytes) {
            error = tooLarge;
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    // A byte-order mark opening the file marks it as UTF-8; it is not part of the first name.
    if (text.rfind(kUtf8ByteOrderMark, 0) == 0) text.erase(0, 3);
    size_t begin = 0;
    for (int number = 1; begin < text.size(); ++number) {
        // A line ends at LF, CR LF or a lone CR (old Mac files).
        const size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
        const std::string t = Trim(WithoutComment(text.substr(begin, end - begin)));
        // A CR LF pair is skipped as one break; after the last line begin passes the text's end
        // and the loop stops.
        begin = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (t.empty()) continue;
        const size_t eq = t.find('=');
        // A line without '=' or with an empty name is refused; an empty value ("name=") is
        // allowed.
        if (eq == std::string::npos || eq == 0) {
            error = EchoPath(path) + ":" + std::to_string(number) + ": expected NAME=VALUE, not '" +
                    EchoValue(t) + "'";
            return false;
        }
        // Name and value are trimmed, inner spaces stay: "export_name = my sky " gives the name
        // "export_name" and the value "my sky".
        settings.push_back({Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))});
    }
    return true;
}

bool ResolveSettings(const HostDescription& description,
                     const std::vector<ParameterSetting>& settings,
                     std::vector<std::pair<int32_t, HostValue>>& values, std::string& error) {
    // Stops at the first setting that fails; values is appended in the settings' order, so a
    // repeated name is applied last-wins by Apply.
    for (const ParameterSetting& s : settings) {
        // A name holding a NUL byte is reported as unknown without a search; any other name is
        // trimmed before the search.
        const DescriptionElement* e = s.name.find('\0') == std::string::npos
                                          ? FindElement(description, Trim(s.name))
                                          : nullptr;
        if (e == nullptr) {
            error =
                "unknown parameter '" + EchoValue(s.name) + "' (helioscape-host list shows them)";
            return false;
        }
        // "SYMBOL (id)", the label used in each message below.
        const std::string label = e->symbol + " (" + std::to_string(e->id) + ")";
        if (e->kind == "button" || e->kind == "static") {
            error = "parameter " + label + " is a " + e->kind + " and holds no value";
            return false;
        }
        // A text reaches the plug-in only up to its first NUL: such a value is refused whole.
        if (s.value.find('\0') != std::string::npos) {
            error = "parameter " + label + " holds a NUL byte in its value '" + EchoValue(s.value) +
                    "'";
            return false;
        }
        HostValue v;
        if (!ParseValue(*e, s.value, v)) {
            error = "parameter " + label + " needs " + KindWords(e->kind, e->unit) + ", not '" +
                    EchoValue(s.value) + "'";
            return false;
        }
        values.emplace_back(e->id, v);
    }
    return true;
}

// Resolution code 0 gives 1024, 2 gives 4096, 3 gives 8192, and every other code, 1 and unknown
// ones included, gives 2048.
int32_t SkyWidthOfResolution(int32_t code) {
    switch (code) {
        case 0:
            return 1024;
        case 2:
            return 4096;
        case 3:
            return 8192;
        default:
            return 2048;
    }
}

// Bounds a Radiance HDR file of width w and height w/2: each scanline has 4 start bytes and 4
// planes of at most w bytes plus one count byte per 128 literal bytes. At width 1024 a plane is
// 1024 + 8 = 1032 bytes, a scanline 4 + 4 x 1032 = 4132, and 512 scanlines plus the header give
// 2,115,712 bytes. A negative width is treated as 0.
uint64_t HdrFileBytesAtMost(int32_t width) {
    constexpr uint64_t kHeaderBytesAtMost = 128;  // the encoder formats its header into 128 bytes
    constexpr uint64_t kScanlineStartBytes = 4;
    constexpr uint64_t kPlanes = 4;        // R, G, B, E
    constexpr uint64_t kLiteralRun = 128;  // bytes behind one count byte
    const auto w = static_cast<uint64_t>(std::max(width, 0));
    const uint64_t plane = w + (w + kLiteralRun - 1) / kLiteralRun;
    return kHeaderBytesAtMost + (w / 2) * (kScanlineStartBytes + kPlanes * plane);
}

// A plan for the one frame, with the width and the per-frame byte bound taken from the resolution
// code.
ExportPlan PlanFrame(int32_t frame, int32_t resolutionCode) {
    ExportPlan plan;
    plan.first = plan.last = frame;
    plan.width = SkyWidthOfResolution(resolutionCode);
    plan.bytesPerFrameAtMost = HdrFileBytesAtMost(plan.width);
    return plan;
}

// The order is normalised and the swap recorded: first 10 and last 5 give 5 to 10, swapped, 6
// frames.
ExportPlan PlanRange(int32_t first, int32_t last, int32_t resolutionCode) {
    ExportPlan plan = PlanFrame(first, resolutionCode);
    plan.range = true;
    plan.swapped = last < first;
    plan.first = std::min(first, last);
    plan.last = std::max(first, last);
    // In 64 bits: the int32 ends span 2^32 frames.
    plan.frames = static_cast<int64_t>(plan.last) - plan.first + 1;
    return plan;
}

// Decimal units with three significant digits: 999 gives "999 bytes", 1500 gives "1.5 kB",
// 2,115,712 gives "2.12 MB", and 999,600 first yields 999.6 kB, which moves on to "1 MB".
std::string ByteSizeText(uint64_t bytes, bool german) {
    if (bytes < 1000) return std::to_string(bytes) + (german ? " Bytes" : " bytes");
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    // Three significant digits; a value that rounds to 1000 takes the next unit.
    while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3g %s", value, kUnits[unit]);
    return text;
}

namespace {

// Only exactly 1 takes the singular.
std::string FramesText(int64_t frames, bool german) {
    return std::to_string(frames) +
           (frames == 1 ? (german ? " Bild" : " frame") : (german ? " Bilder" : " frames"));
}

std::string SpanText(const ExportPlan& plan, bool german) {
    // "frame 7" for a single frame, "5 to 10" for a span.
    if (plan.first == plan.last) return (german ? "Bild " : "frame ") + std::to_string(plan.first);
    return std::to_string(plan.first) + (german ? " bis " : " to ") + std::to_string(plan.last);
}

}  // namespace

// A single-frame plan gives no notes. A swapped range first gets a note naming the frames in the
// order the user gave them, and a range of more than kManyFrames frames gets a note on how it can
// be stopped, which depends on escapeCancels.
std::vector<std::string> ExportPlanNotes(const ExportPlan& plan, bool escapeCancels, bool german) {
    std::vector<std::string> notes;
    if (!plan.range) return notes;
    const std::string first = std::to_string(plan.swapped ? plan.last : plan.first);
    const std::string last = std::to_string(plan.swapped ? plan.first : plan.last);
    if (plan.swapped) {
        notes.push_back(german
                            ? "das erste Bild " + first + " liegt nach dem letzten Bild " + last +
                                  "; exportiert werden die Bilder " + SpanText(plan, true)
                            : "the first frame " + first + " comes after the last frame " + last +
                                  "; the frames " + SpanText(plan, false) + " are exported");
    }
    if (plan.frames > kManyFrames) {
        const std::string many = std::to_string(kManyFrames);
        if (german) {
            notes.push_back("der Bereich " + SpanText(plan, true) + " umfasst " +
                            FramesText(plan.frames, true) + " (mehr als " + many + "); " +
                            (escapeCancels ? "ESC zwischen zwei Bildern bricht ihn ab"
                                           : "ohne Terminal hält ihn nur ein Abbruch (Strg-C) an"));
        } else {
            notes.push_back("the range " + SpanText(plan, false) + " holds " +
                            FramesText(plan.frames, false) + " (more than " + many + "); " +
                            (escapeCancels ? "ESC between frames cancels it"
                                           : "without a terminal only an interrupt (Ctrl-C) "
                                             "stops it"));
        }
    }
    return notes;
}

std::string SpaceRefusal(const ExportPlan& plan, const std::string& folder, uint64_t freeBytes,
                         bool german) {
    // At most 2^32 frames of at most 136 MB: no overflow in 64 bits.
    const uint64_t bytes = static_cast<uint64_t>(plan.frames) * plan.bytesPerFrameAtMost;
    // An empty string means the free space suffices and nothing is refused; only a larger bound
    // gives a sentence.
    if (bytes <= freeBytes) return "";
    // The image size as width x height, "1024 x 512" at width 1024.
    const std::string size = std::to_string(plan.width) + " x " + std::to_string(plan.width / 2);
    const bool one = plan.frames == 1;
    // "frame 7" alone; "6 frames (5 to 10)" for more.
    const auto frames = [&](bool inGerman) {
        return one ? SpanText(plan, inGerman)
                   : FramesText(plan.frames, inGerman) + " (" + SpanText(plan, inGerman) + ")";
    };
    // The per-frame bound is shown only for more than one frame, such as "2.12 MB" at width 1024.
    const std::string each = one ? "" : ByteSizeText(plan.bytesPerFrameAtMost, german);
    if (german) {
        return frames(true) + " in " + size + (one ? " braucht" : " brauchen") + " bis zu " +
               ByteSizeText(bytes, true) + (one ? "" : " (je höchstens " + each + ")") +
               ", im Ordner " + EchoPath(folder) + " sind aber nur " +
               ByteSizeText(freeBytes, true) + " frei; es wird nichts geschrieben";
    }
    return frames(false) + " at " + size + (one ? " needs" : " need") + " up to " +
           ByteSizeText(bytes, false) + (one ? "" : " (" + each + " each at most)") +
           ", but the folder " + EchoPath(folder) + " has " + ByteSizeText(freeBytes, false) +
           " free; nothing is written";
}

unsigned char ToneMapChannel(float linear) {
    // Negative values and NaN give 0, since the comparison is false for NaN.
    const double x = linear > 0.0f ? static_cast<double>(linear) : 0.0;  // NaN -> 0
    // Compresses any positive value into [0, 1) before the sRGB curve: linear 1.0 maps to 0.5,
    // whose sRGB value 0.7354 times 255 rounds to 188.
    const double mapped = x / (1.0 + x);
    const double srgb =
        mapped <= 0.0031308 ? 12.92 * mapped : 1.055 * std::pow(mapped, 1.0 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::clamp(std::lround(srgb * 255.0), 0L, 255L));
}

// Lists the same options as the value counts passed to ParseCommandLine in CommandExport.
const char* ExportUsage() {
    return "usage: helioscape-host [options] export [--folder DIR] [--name NAME]\n"
           "           [--frame F | --range A B] [--fps N] [--params FILE] [NAME=VALUE ...]\n"
           "\n"
           "Presses the sky shader's export button for the document's current frame or for a\n"
           "range of frames; each frame is written as DIR/NAME_%04d.hdr (Radiance HDR, as wide as\n"
           "the shader's resolution setting).\n"
           "  --folder DIR   an existing folder (default: export_folder=, else out)\n"
           "  --name NAME    a file name without a folder (default: export_name=, else "
           "Helioscape)\n"
           "  --frame F      export the one frame F (default: frame 0)\n"
           "  --range A B    export the frames A to B (default: export_first_frame= and\n"
           "                 export_last_frame= when either is given)\n"
           "  --fps N        the document's frame rate (default 30)\n"
           "  --params FILE  NAME=VALUE lines (# comments), at most 1 MiB\n"
           "Settings are read in order, a later one replacing an earlier; an option replaces the\n"
           "setting it matches. ESC between frames cancels a range. A range that may need more\n"
           "than the folder's free space is refused before its first frame.\n";
}

// Lists the same options as the value counts passed to ParseCommandLine in CommandRender.
const char* RenderUsage() {
    return "usage: helioscape-host [options] render [--time S] [--width W] [--out FILE]\n"
           "           [--params FILE] [NAME=VALUE ...]\n"
           "\n"
           "Prepares a render pass at the time S, as a host renderer does, then asks the shader\n"
           "for colours over a W x W/2 equirectangular grid from every worker thread, and writes\n"
           "the grid as Radiance HDR and as a tone-mapped PNG preview side by side.\n"
           "  --time S       the render time in seconds (default 0)\n"
           "  --width W      the grid's width, 8 to 32767 (default 1024); the sky itself is\n"
           "                 rendered at the resolution setting\n"
           "  --out FILE     FILE.hdr, FILE.png (in any case) or FILE without an extension,\n"
           "                 in an existing folder: writes FILE.hdr and FILE.png (default\n"
           "                 out/render)\n"
           "  --params FILE  NAME=VALUE lines (# comments), at most 1 MiB\n";
}

int CommandExport(HostContext& host, const std::vector<std::string>& arguments, int) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(
            arguments,
            {{"--folder", 1}, {"--name", 1}, {"--frame", 1}, {"--range", 2}, {"--fps", 1}}, line,
            error)) {
        return UsageError(error);
    }
    if (line.help) {
        std::fputs(ExportUsage(), stdout);
        return kExitOk;
    }
    // Defaults: frame 0, an empty range and 30 frames per second.
    long long frame = 0, first = 0, last = 0, fps = 30;
    const auto* f = line.Find("--frame");
    const auto* range = line.Find("--range");
    const auto* rate = line.Find("--fps");
    // Each option is parsed before the exclusion check, so a malformed --frame is reported even
    // when --range is also given.
    if (f && !ParseInt((*f)[0], -2147483648LL, 2147483647LL, frame)) {
        return UsageError("--frame needs a whole number, not '" + EchoValue((*f)[0]) + "'");
    }
    if (range && (!ParseInt((*range)[0], -2147483648LL, 2147483647LL, first) ||
                  !ParseInt((*range)[1], -2147483648LL, 2147483647LL, last))) {
        return UsageError("--range needs two whole numbers");
    }
    if (rate && !ParseInt((*rate)[0], 1, 100000, fps)) {
        return UsageError("--fps needs a whole number from 1 to 100000");
    }
    // Giving both is refused only after both have parsed.
    if (f && range) return UsageError("--frame and --range exclude each other");
    const auto* folderOption = line.Find("--folder");
    // An empty --folder is refused here, while an empty export_folder= setting gets its own
    // message only after a failed export.
    if (folderOption && (*folderOption)[0].empty()) return UsageError("--folder needs a folder");

    ShaderScene scene;
    std::set<int32_t> given;
    if (const int r = PrepareScene(host, line, scene, given); r != kExitOk) return r;
    const HostDescription& d = *scene.description;
    HostContainer& c = *scene.node->container;
    const int32_t folderId = IdOf(d, "HELIOSCAPE_EXPORT_FOLDER");
    const int32_t nameId = IdOf(d, "HELIOSCAPE_EXPORT_NAME");
    const int32_t firstId = IdOf(d, "HELIOSCAPE_EXPORT_FIRST_FRAME");
    const int32_t lastId = IdOf(d, "HELIOSCAPE_EXPORT_LAST_FRAME");

    // The folder is the user's choice, as in the host's panel: a folder that does not exist is
    // the plug-in's to report, not the host's to create.
    if (folderOption || given.count(folderId) == 0) {
        HostValue folderValue;
        folderValue.type = VALUETYPE_FILENAME;
        folderValue.text = folderOption ? (*folderOption)[0] : "out";
        c.values[folderId] = folderValue;
    }
    // Read back after the choice above, so it may be the empty text of an export_folder= setting.
    const std::string folder = c.values[folderId].text;
    // --name replaces an export_name setting.
    if (const auto* name = line.Find("--name")) {
        HostValue v;
        v.type = VALUETYPE_STRING;
        v.text = (*name)[0];
        c.values[nameId] = v;
    }
    // The name, from --name or a setting, names files inside the folder and nothing else.
    const auto name = c.values.find(nameId);
    // Checked for a name from --name or from a setting alike; a container without a name value
    // skips the check.
    if (name != c.values.end() && !IsPlainFileName(name->second.text)) {
        return UsageError("the export name '" + EchoValue(name->second.text) +
                          "' must be a file name without a folder (no /, \\ or ..)");
    }
    scene.document->fps = static_cast<int32_t>(fps);
    // The document's time is built from the chosen frame and the rate before the scene is
    // evaluated.
    scene.document->time = HostTime{static_cast<double>(frame), static_cast<double>(fps)};
    EvaluateScene(*scene.document);

    // The range settings choose the range button unless --frame asks for one frame.
    const bool rangeGiven = given.count(firstId) != 0 || given.count(lastId) != 0;
    int32_t button = IdOf(d, "HELIOSCAPE_EXPORT_FRAME");
    // --range writes both ends over any range settings the user gave.
    if (range) {
        HostValue a, b;
        a.type = b.type = VALUETYPE_INT32;
        a.integer = static_cast<int32_t>(first);
        b.integer = static_cast<int32_t>(last);
        c.values[firstId] = a;
        c.values[lastId] = b;
    }
    // --range, or a range setting without --frame, chooses the range button; export_first_frame=5
    // alone therefore exports a range, and with --frame the frame button is kept.
    if (range || (rangeGiven && !f)) button = IdOf(d, "HELIOSCAPE_EXPORT_RANGE");

    PrintSettingNotes(host, scene, given);
    // With --frame, a note is printed for each range setting the user actually gave.
    if (f && rangeGiven) {
        for (const char* setting : {"export_first_frame", "export_last_frame"}) {
            if (given.count(IdOf(d, setting)) == 0) continue;
            PrintNote(host, HostTextsInGerman(host)
                                ? std::string(setting) +
                                      " wird mit --frame nicht verwendet; --frame weglassen, um "
                                      "den Bildbereich zu exportieren"
                                : std::string(setting) +
                                      " is ignored with --frame; leave out --frame to export the "
                                      "range");
        }
    }
    const bool german = HostTextsInGerman(host);
    // 0 when the id has no value or its value is not of the int32 type.
    const auto int32Of = [&](int32_t id) {
        const auto v = c.values.find(id);
        return v != c.values.end() && v->second.type == VALUETYPE_INT32 ? v->second.integer : 0;
    };
    // A missing resolution value gives 0, which SkyWidthOfResolution turns into width 1024.
    const int32_t resolution = int32Of(IdOf(d, "HELIOSCAPE_RESOLUTION"));
    // The plan follows the chosen button: a range plan from the stored first and last values, a
    // frame plan from the frame option.
    const ExportPlan plan = button == IdOf(d, "HELIOSCAPE_EXPORT_RANGE")
                                ? PlanRange(int32Of(firstId), int32Of(lastId), resolution)
                                : PlanFrame(static_cast<int32_t>(frame), resolution);
    // ESC is offered as a way to cancel when host.escapeState is set or standard input is a
    // terminal.
    const bool escapeCancels = host.escapeState || ::isatty(STDIN_FILENO) == 1;
    for (const std::string& note : ExportPlanNotes(plan, escapeCancels, german)) {
        PrintNote(host, note);
    }
    // The space check runs only when FreeBytes knows the folder; a missing folder is left for the
    // plug-in to report.
    if (const std::optional<uint64_t> free = FreeBytes(folder)) {
        const std::string refusal = SpaceRefusal(plan, folder, *free, german);
        if (!refusal.empty()) {
            PrintTerminalLine(host, stderr, "helioscape-host: " + refusal);
            return kExitPluginFailure;
        }
    }

    // Cleared before the press so that a reason printed below belongs to this export.
    ForgetWriteFailure();
    // A failed export is recognised by message boxes added during the press, so the count is taken
    // before HandleMessage.
    const size_t boxesBefore = host.messageBoxes.size();
    PanelButtonData press;
    press.id = DescriptionId(button);
    scene.node->data->HandleMessage(scene.node, HOST_MSG_PANEL_BUTTON, &press);
    bool failed = false;
    {
        // The count is read under recordMutex, the lock the host keeps for its records.
        std::lock_guard lock(host.recordMutex);
        failed = host.messageBoxes.size() != boxesBefore;
    }
    if (!failed) return kExitOk;
    // The plug-in's message says that the folder is missing or the file could not be written;
    // the host names the folder, or gives the system's reason.
    if (folder.empty()) {
        PrintTerminalLine(host, stderr,
                          german ? "helioscape-host: export_folder ist leer; einen Ordner angeben, "
                                   "z. B. --folder out"
                                 : "helioscape-host: export_folder is empty; give a folder, e.g. "
                                   "--folder out");
    } else if (!RefuseMissingFolder(host, folder)) {
        PrintWriteFailureReason(host);
    }
    return kExitPluginFailure;
}

// threads above 0 sets the number of workers, the calling thread included; otherwise the
// hardware's thread count is used, and at least 1.
int CommandRender(HostContext& host, const std::vector<std::string>& arguments, int threads) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(arguments, {{"--time", 1}, {"--width", 1}, {"--out", 1}}, line, error)) {
        return UsageError(error);
    }
    if (line.help) {
        std::fputs(RenderUsage(), stdout);
        return kExitOk;
    }
    double time = 0.0;
    long long width = kDefaultRenderWidth;
    // The time is parsed as a plain number, without a unit.
    if (const auto* t = line.Find("--time"); t && !ParseDouble((*t)[0], time)) {
        return UsageError("--time needs a number of seconds, not '" + EchoValue((*t)[0]) + "'");
    }
    if (const auto* w = line.Find("--width");
        w && !ParseInt((*w)[0], kMinRenderWidth, kMaxRenderWidth, width)) {
        return UsageError("--width needs a whole number from 8 to 32767");
    }
    const auto* outOption = line.Find("--out");
    std::string base = outOption ? (*outOption)[0] : "out/render";
    // An empty name, a name ending in '/' or a last part of ".." is refused, so "out/" gives a
    // usage error.
    if (base.empty() || base.back() == '/' || fs::path(base).filename() == "..") {
        return UsageError("--out needs a file name");
    }
    // The suffix in any case; the file named keeps its name, its partner takes the other suffix
    // in upper case when the one given is upper case (x.HDR and x.PNG), else in lower case.
    const std::string extension = fs::path(base).extension().string();
    const std::string lower = Lower(extension);
    std::string out;
    std::string preview;
    // "shots/x.HDR" gives out "shots/x.HDR" and preview "shots/x.PNG"; "x.Png" is not all upper
    // case, so its partner is "x.hdr".
    if (lower == ".hdr" || lower == ".png") {
        base.resize(base.size() - extension.size());
        const bool upper = extension == Upper(extension);
        const std::string partner =
            lower == ".hdr" ? (upper ? ".PNG" : ".png") : (upper ? ".HDR" : ".hdr");
        out = base + (lower == ".hdr" ? extension : partner);
        preview = base + (lower == ".png" ? extension : partner);
    } else if (!extension.empty()) {
        return UsageError(
            "--out needs a name ending in .hdr or .png, or one without an "
            "extension, not '" +
            EchoValue(base) + "'");
    } else {
        // A name without an extension gets both suffixes in lower case.
        out = base + ".hdr";
        preview = base + ".png";
    }

    ShaderScene scene;
    std::set<int32_t> given;
    // Built only after the file names have passed, so a usage error comes before any plug-in work.
    if (const int r = PrepareScene(host, line, scene, given); r != kExitOk) return r;
    scene.document->time = HostTime{time, 1.0};
    EvaluateScene(*scene.document);
    PrintSettingNotes(host, scene, given);
    const std::string parent = fs::path(out).parent_path().string();
    // The folder of the output files must exist; a name without a folder is checked against the
    // current folder ".".
    if (RefuseMissingFolder(host, parent.empty() ? "." : parent)) return kExitPluginFailure;

    const bool german = HostTextsInGerman(host);
    ShowStatusLine(host, german ? "helioscape-host: Himmel für " + NumberText(time) + " s ..."
                                : "helioscape-host: sky at " + NumberText(time) + " s ...");
    auto* shader = static_cast<ShaderData*>(scene.node->data);
    RenderPassInfo pass;
    pass.renderTime = HostTime{time, 1.0};
    // On failure the status line is cleared and ReleaseRender is not called.
    const int32_t prepared = shader->PrepareRender(scene.node, pass);
    if (prepared != INITRENDERRESULT_OK) {
        ClearStatusLine(host);
        std::fprintf(stderr, "helioscape-host: render preparation failed (%d)\n", prepared);
        return kExitPluginFailure;
    }

    const int W = static_cast<int>(width);
    // W is at least 8, so the grid has at least 4 rows; an odd width rounds down, 1025 giving 512
    // rows.
    const int H = W / 2;
    // Three floats per pixel, rows top to bottom, the layout both stb writers read.
    std::vector<float> pixels(static_cast<size_t>(W) * H * 3);
    // nextRow hands out row blocks to the workers; rowsDone counts finished rows for the progress
    // line only.
    std::atomic<int> nextRow{0};
    std::atomic<int> rowsDone{0};
    const std::string queries =
        german ? "helioscape-host: Farbabfragen" : "helioscape-host: colour queries";
    // The calling thread works as one of the workers and shows the progress between its rows;
    // the first before the workers start, as it may find no rows left to take.
    std::string shown = Percent(0, H);
    ShowStatusLine(host, queries + shown);
    auto worker = [&](bool reports) {
        // Each fetch_add claims the next block of kRowsPerTask rows; nextRow may run past H by the
        // last claims, which the comparison ends.
        for (int row0; (row0 = nextRow.fetch_add(kRowsPerTask)) < H;) {
            // Only the calling thread reports, so shown and the status line are touched by one
            // thread.
            if (reports) {
                const std::string percent = Percent(rowsDone.load(), H);
                if (percent != shown) ShowStatusLine(host, queries + (shown = percent));
            }
            // The last block may be short: with 510 rows the block starting at 508 covers 508 and
            // 509.
            const int rowEnd = std::min(H, row0 + kRowsPerTask);
            for (int y = row0; y < rowEnd; ++y) {
                for (int x = 0; x < W; ++x) {
                    // Pixel centres in [0, 1): the first column of 1024 samples at 0.5 / 1024, the
                    // rows likewise over H.
                    const ColorSample s{(x + 0.5) / W, (y + 0.5) / H, time};
                    // SampleColor is called from every worker at the same time.
                    const HostVector c = shader->SampleColor(scene.node, s);
                    // Each row is claimed by exactly one worker, so the writes to pixels never
                    // overlap and need no lock.
                    float* p = &pixels[(static_cast<size_t>(y) * W + x) * 3];
                    p[0] = static_cast<float>(c.x);
                    p[1] = static_cast<float>(c.y);
                    p[2] = static_cast<float>(c.z);
                }
            }
            rowsDone.fetch_add(rowEnd - row0);
        }
    };
    const int count =
        threads > 0 ? threads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    // count - 1 threads join the calling thread, which works as the last worker.
    for (int i = 1; i < count; ++i) pool.emplace_back(worker, false);
    worker(true);
    // All workers are joined before the render is released and the pixels are read.
    for (std::thread& t : pool) t.join();
    ClearStatusLine(host);
    shader->ReleaseRender(scene.node);

    std::vector<unsigned char> hdr, png;
    std::vector<unsigned char> ldr(pixels.size());
    // The preview's bytes come channel by channel from the same float grid.
    for (size_t i = 0; i < pixels.size(); ++i) ldr[i] = ToneMapChannel(pixels[i]);
    // Cleared so that a reason printed after a failed write belongs to these files.
    ForgetWriteFailure();
    // The HDR is encoded into memory and written only when encoding succeeded; it is written
    // before the PNG, so a PNG that fails leaves the HDR file in place.
    if (stbi_write_hdr_to_func(AppendBytes, &hdr, W, H, 3, pixels.data()) == 0 ||
        !WriteAtomically(out, hdr)) {
        std::fprintf(stderr, "helioscape-host: %s could not be written\n", EchoPath(out).c_str());
        PrintWriteFailureReason(host);
        return kExitPluginFailure;
    }
    // The stride is W * 3 bytes, one byte per channel.
    if (stbi_write_png_to_func(AppendBytes, &png, W, H, 3, ldr.data(), W * 3) == 0 ||
        !WriteAtomically(preview, png)) {
        std::fprintf(stderr, "helioscape-host: %s could not be written\n",
                     EchoPath(preview).c_str());
        PrintWriteFailureReason(host);
        return kExitPluginFailure;
    }
    // The success line goes to standard output with both names, the grid size and the number of
    // workers.
    std::printf("helioscape-host: %s and %s written (%d x %d, %d threads)\n", EchoPath(out).c_str(),
                EchoPath(preview).c_str(), W, H, count);
    return kExitOk;
}

}  // namespace standin
