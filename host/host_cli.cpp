/*
 * Parses the command line, builds the host context and its function table, then opens and starts
 * every plug-in module found, runs one command and tears everything down. Options come before the
 * command, and every word after it goes to the command. list is handled here; export and render go
 * to CommandExport and CommandRender. Shutdown calls each module's End in reverse load order,
 * destroys the host context and only then clears the modules.
 */
#include "host/host_cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "host/host_api_table.h"
#include "host/host_context.h"
#include "host/parameter_text.h"
#include "host/plugin_module.h"
#include "host/sdk/node_data.h"
#include "host/sky_commands.h"
#include "host/terminal_text.h"
#include "model/astronomy.h"

namespace standin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: helioscape-host [options] <command> [arguments]\n"
    "\n"
    "commands (helioscape-host <command> --help tells more):\n"
    "  list      the registered plug-ins and the parameters of each shader (id, kind, default,\n"
    "            range, choices); list cities: the city presets\n"
    "  export    write the sky of the default shader as Radiance HDR files:\n"
    "            export [--folder DIR] [--name NAME] [--frame F | --range A B] [--fps N]\n"
    "                   [--params FILE] [NAME=VALUE ...]       (folder default: out, which\n"
    "                   must exist; NAME is a file name without a folder)\n"
    "  render    prepare a render pass and sample the shader from many threads; writes HDR\n"
    "            and a tone-mapped PNG preview side by side:\n"
    "            render [--time S] [--width W] [--out FILE[.hdr|.png]] [--params FILE]\n"
    "                   [NAME=VALUE ...]                       (FILE's folder must exist)\n"
    "\n"
    "parameters: NAME is a symbol from `list` (HELIOSCAPE_HOUR), the same without the prefix in\n"
    "any case (hour) or the id (1001). Angles take radians or degrees with the suffix deg\n"
    "(sun_elevation=30deg), lengths centimetres or metres with the suffix m\n"
    "(cloud_base_height=2000m); a vector three numbers (ground_color=0.2,0.2,0.2), a bool true\n"
    "or false (also 1/0, on/off, yes/no). A parameter file holds NAME=VALUE lines (# comments),\n"
    "at most 1 MiB. A repeated option or setting takes its last value. Before rendering, the\n"
    "host notes every setting given that the sky ignores and every value outside the panel's\n"
    "range.\n"
    "\n"
    "options:\n"
    "  --plugins DIR     folder of plug-in folders (default: plugins/ beside the program)\n"
    "  --language ID     the host's interface language, e.g. de-DE or en-US; \"none\" for no\n"
    "                    current language (default: from the locale)\n"
    "  --threads N       worker threads of the job system (default: one per hardware thread)\n"
    "  -h, --help        this text\n";

std::string ProgramFolder(const char* argv0) {
    // The program's own path comes from /proc/self/exe. If that link cannot be read, argv[0], or
    // "." without one, is made absolute against the working directory.
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = fs::absolute(argv0 != nullptr ? argv0 : ".", ec);
    return self.parent_path().string();
}

// Every *.so directly inside a sub-folder of the plug-ins folder, in name order.
std::vector<std::string> FindPluginModules(const std::string& folder) {
    std::vector<std::string> modules;
    std::error_code ec;
    // The error_code overloads give an empty iteration instead of an exception when a folder
    // cannot be opened. Only one level of sub-folders is searched, and loose .so files in the
    // folder itself are skipped.
    for (const auto& sub : fs::directory_iterator(folder, ec)) {
        if (!sub.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(sub.path(), ec)) {
            if (file.is_regular_file() && file.path().extension() == ".so") {
                modules.push_back(file.path().string());
            }
        }
    }
    // Sorting by full path fixes the open and start order regardless of the directory's own order.
    std::sort(modules.begin(), modules.end());
    return modules;
}

constexpr const char* kListUsage =
    "usage: helioscape-host [options] list [cities]\n"
    "\n"
    "  list         the registered plug-ins and the parameters of each shader: id, kind, symbol,\n"
    "               default, the panel's range and label, and the choices of every choice\n"
    "  list cities  the city presets of the sky shader with their latitude and longitude\n";

// A default in the stored unit and, for angles and lengths, as a user types it.
std::string StoredAndShown(double stored, const std::string& unit) {
    // Unitless values show only the stored number.
    if (unit.empty()) return ExactNumberText(stored);
    return ExactNumberText(stored) + " = " + ShownValueText(stored, unit);
}

std::string ChoiceLabel(const DescriptionElement& e, int32_t value) {
    // Only choice elements have labels. A value outside minimum..maximum gives an empty label
    // rather than an out-of-range index. The label is picked by its offset from minimum: minimum 0
    // and value 1 take choices[1].
    if (!e.cycle || value < *e.minimum || value > *e.maximum) return "";
    return e.choices[static_cast<size_t>(value - *e.minimum)];
}

std::string DefaultText(const DescriptionElement& e, const HostValue& value) {
    if (value.type == VALUETYPE_FLOAT) return StoredAndShown(value.real, e.unit);
    // An integer that names a choice shows both, e.g. 1 with the label "manual" shows "1
    // (manual)". Other values use ValueToText.
    if (value.type == VALUETYPE_INT32 && !ChoiceLabel(e, value.integer).empty()) {
        return std::to_string(value.integer) + " (" + ChoiceLabel(e, value.integer) + ")";
    }
    return ValueToText(value);
}

std::string RangeText(const DescriptionElement& e) {
    // Elements without both bounds show no range. A vector's bounds apply to each component, hence
    // "each".
    if (!e.minimum || !e.maximum) return "";
    return ShownValueText(*e.minimum, e.unit) + " to " + ShownValueText(*e.maximum, e.unit) +
           (e.kind == "vector" ? " each" : "");
}

// "0 = astronomical, 1 = manual"; the city presets, too many for one line, are summed up.
std::string ChoicesText(const DescriptionElement& e) {
    std::string text;
    for (auto value = static_cast<int32_t>(*e.minimum); value <= *e.maximum; ++value) {
        // The city element stops listing after 0, since list cities prints its presets instead.
        if (e.symbol == "HELIOSCAPE_CITY" && value >= 1) {
            text += ", 1 to " + std::to_string(helio::kCityPresetCount) +
                    " = the city presets (helioscape-host list cities)";
            break;
        }
        text += (text.empty() ? "" : ", ") + std::to_string(value) + " = " + ChoiceLabel(e, value);
    }
    return text;
}

// text followed by spaces up to width characters (not bytes: labels are UTF-8).
std::string Padded(const std::string& text, size_t width) {
    size_t characters = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
    // characters: "é" is two bytes but one character. printf's width pads by bytes, which is why
    // the default column is padded here and printed with a plain %s.
    for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    return text + std::string(width > characters ? width - characters : 0, ' ');
}

const DescriptionElement* FindSymbol(const HostDescription& d, const std::string& symbol) {
    for (const DescriptionElement& e : d.elements) {
        if (e.symbol == symbol) return &e;
    }
    return nullptr;
}

void ListParameters(HostContext& host, const RegisteredPlugin& shader) {
    // A shader whose description is missing still gets its header, followed by a note.
    const HostDescription* description = FindDescription(host, shader.descriptionName);
    std::printf("\nParameters of \"%s\" (%d, description %s):\n", shader.name.c_str(), shader.id,
                shader.descriptionName.c_str());
    if (description == nullptr) {
        std::printf("  (no description loaded)\n");
        return;
    }
    std::printf(
        "  Angles are stored in radians, lengths in centimetres; defaults and ranges also show\n"
        "  them in degrees (deg) and metres (m), as they may be typed. A value outside the range\n"
        "  is accepted; before rendering the host says what the sky makes of it.\n");
    // The defaults are what a freshly created node holds after its initialisation.
    auto document = NewDocument(host);
    // The node lives in a document made only for this listing, which is dropped when the function
    // returns.
    HostNode* material = AddMaterial(*document, "Material");
    HostNode* node = AddShader(*material, shader.id);
    if (node == nullptr) std::printf("  (the shader node could not be created)\n");
    std::printf("  %-5s %-9s %-34s %-32s %-18s %s\n", "id", "kind", "symbol", "default", "range",
                "label");
    for (const DescriptionElement& e : description->elements) {
        const auto label = e.element.values.find(ELEMENT_LABEL);
        // An element without a label prints an empty label column.
        const std::string text = label != e.element.values.end() ? label->second.text : "";
        // Groups print as headings and separators not at all; neither holds a value.
        if (e.kind == "group") {
            std::printf("  -- %s (%d)\n", text.c_str(), e.id);
            continue;
        }
        if (e.kind == "separator") continue;
        std::string value = "none";
        if (node != nullptr && node->container) {
            const auto found = node->container->values.find(e.id);
            // "none" stays when the node could not be created or its initialisation stored no
            // value for this id.
            if (found != node->container->values.end()) value = DefaultText(e, found->second);
        }
        std::string kind = e.kind;
        // The kind names the stored unit: radians for angles and centimetres for any other unit.
        if (!e.unit.empty()) kind += e.unit == "angle" ? " rad" : " cm";
        std::printf("  %-5d %-9s %-34s %s %-18s %s\n", e.id, kind.c_str(), e.symbol.c_str(),
                    Padded(value, 32).c_str(), RangeText(e).c_str(), text.c_str());
        if (e.cycle) std::printf("        choices: %s\n", ChoicesText(e).c_str());
    }
}

int ListCities(HostContext& host) {
    const DescriptionElement* city = nullptr;
    // The first shader, in registration order, whose description has HELIOSCAPE_CITY supplies the
    // labels; later ones are not consulted.
    for (const RegisteredPlugin& p : host.plugins) {
        const HostDescription* d =
            p.pluginType == PLUGINTYPE_SHADER ? FindDescription(host, p.descriptionName) : nullptr;
        if (d != nullptr && city == nullptr) city = FindSymbol(*d, "HELIOSCAPE_CITY");
    }
    // A city element that is not a choice has no labels to print, so it counts as having no
    // presets.
    if (city == nullptr || !city->cycle) {
        std::fprintf(stderr, "helioscape-host: no shader with city presets is registered\n");
        return kExitPluginFailure;
    }
    std::printf(
        "City presets: city=N puts the sky there; city=0 takes latitude= and longitude=.\n"
        "  %-5s %-11s %-11s %s\n",
        "city", "latitude", "longitude", "name");
    for (int32_t k = 1; k <= helio::kCityPresetCount; ++k) {
        double latitude = 0.0;
        double longitude = 0.0;
        // A preset number that CityPreset does not know is skipped rather than printed with zero
        // coordinates.
        if (!helio::CityPreset(k, latitude, longitude)) continue;
        std::printf("  %-5d %-11s %-11s %s\n", k, ShownValueText(latitude, "angle").c_str(),
                    ShownValueText(longitude, "angle").c_str(), ChoiceLabel(*city, k).c_str());
    }
    std::fflush(stdout);
    return kExitOk;
}

int CommandList(HostContext& host, const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && (arguments[0] == "-h" || arguments[0] == "--help")) {
        std::fputs(kListUsage, stdout);
        return kExitOk;
    }
    // cities is accepted only as the sole argument.
    if (arguments.size() == 1 && arguments[0] == "cities") return ListCities(host);
    if (!arguments.empty()) {
        // The first argument that list does not take: "cities" is one only alone.
        const std::string& extra = arguments[0] == "cities" ? arguments[1] : arguments[0];
        std::fprintf(stderr, "helioscape-host: list takes no argument but cities, not '%s'\n\n%s",
                     EchoValue(extra).c_str(), kListUsage);
        return kExitUsage;
    }
    std::printf("Plug-ins:\n");
    // Plug-ins print in registration order, all before any parameter table.
    for (const RegisteredPlugin& p : host.plugins) {
        if (p.pluginType == PLUGINTYPE_SHADER) {
            std::printf("  shader      %d  %s\n", p.id, p.name.c_str());
        } else {
            std::printf("  scene hook  %d  %s (priority %d)\n", p.id, p.name.c_str(), p.priority);
        }
    }
    if (host.plugins.empty()) std::printf("  (none)\n");
    for (const RegisteredPlugin& p : host.plugins) {
        if (p.pluginType == PLUGINTYPE_SHADER) ListParameters(host, p);
    }
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

// The first variable that is set and non-empty wins: LC_ALL, then LC_MESSAGES, then LANG.
std::string LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    std::string locale;
    for (const char* v : {lcAll, lcMessages, lang}) {
        if (v != nullptr && v[0] != '\0') {
            locale = v;
            break;
        }
    }
    // The codeset and modifier are cut off and underscores become hyphens, so "de_DE.UTF-8" gives
    // "de-DE" and "sr_RS@latin" gives "sr-RS". An unset locale, C and POSIX give en-US.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en-US";
    std::replace(locale.begin(), locale.end(), '_', '-');
    return locale;
}

bool ParseHostOptions(const std::vector<std::string>& args, HostOptions& options,
                      std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Once a command is seen, every later word, options included, belongs to the command, so
        // `render --help` reaches the render command.
        if (!options.command.empty()) {
            options.arguments.push_back(a);
            continue;
        }
        // Options before the command are read in order, so a repeated one keeps its last value.
        const bool hasValue = i + 1 < args.size();
        if (a == "-h" || a == "--help") {
            options.command = "help";
        } else if (a == "--plugins" || a == "--language" || a == "--threads") {
            if (!hasValue) {
                error = a + " needs a value";
                return false;
            }
            const std::string& v = args[++i];
            if (a == "--plugins") {
                options.pluginsFolder = v;
            } else if (a == "--language") {
                // "none" is kept apart from an absent --language: it asks for no current language,
                // where an absent one takes the locale's.
                options.noLanguage = v == "none";
                options.language = v == "none" ? std::nullopt : std::optional<std::string>(v);
            } else {
                char* end = nullptr;
                const long n = std::strtol(v.c_str(), &end, 10);
                // The whole value must be a decimal number from 0 to 1024, so "4x", "" and "-1"
                // are refused.
                if (end == v.c_str() || *end != '\0' || n < 0 || n > 1024) {
                    error = "--threads needs a number from 0 to 1024";
                    return false;
                }
                options.threads = static_cast<int>(n);
            }
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + EchoValue(a);
            return false;
        } else {
            options.command = a;
        }
    }
    // Only -h or --help can stand without a command word, since they set the command themselves.
    if (options.command.empty()) {
        error = "no command given";
        return false;
    }
    return true;
}

int RunHost(int argc, char** argv) {
    HostOptions options;
    std::string error;
    if (!ParseHostOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "helioscape-host: %s\n\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (options.command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // Checked before anything is loaded, so a mistyped command starts no plug-in.
    static const char* const kCommands[] = {"list", "export", "render"};
    if (std::find(std::begin(kCommands), std::end(kCommands), options.command) ==
        std::end(kCommands)) {
        std::fprintf(stderr, "helioscape-host: unknown command %s\n\n%s",
                     EchoValue(options.command).c_str(), kUsage);
        return kExitUsage;
    }

    // A negative thread count means none was given, and JobSystem::DefaultWorkers supplies the
    // count instead.
    auto host = std::make_unique<HostContext>(options.threads >= 0 ? options.threads
                                                                   : JobSystem::DefaultWorkers());
    if (options.noLanguage) {
        SetLanguage(*host, std::nullopt);
    } else {
        SetLanguage(*host, options.language ? *options.language
                                            : LanguageFromLocale(std::getenv("LC_ALL"),
                                                                 std::getenv("LC_MESSAGES"),
                                                                 std::getenv("LANG")));
    }
    // On the command line, console, message and status output go to the terminal.
    host->echoConsole = true;
    host->messagesToStderr = true;
    host->statusToTerminal = true;
    // The table is built after the language is set and before any module starts. It points at
    // *host, which must stay alive while the modules can still call it.
    const HostApi api = MakeHostApi(*host);

    const std::string folder = options.pluginsFolder.empty()
                                   ? ProgramFolder(argc > 0 ? argv[0] : nullptr) + "/plugins"
                                   : options.pluginsFolder;
    const std::vector<std::string> paths = FindPluginModules(folder);
    // Without a module no command is tried.
    if (paths.empty()) {
        std::fprintf(stderr, "helioscape-host: no plug-in modules in %s\n",
                     EchoPath(folder).c_str());
        return kExitPluginFailure;
    }
    // Modules are destroyed (end message, unload) after the host state that holds their nodes.
    std::vector<std::unique_ptr<PluginModule>> modules;
    bool allStarted = true;
    for (const std::string& path : paths) {
        auto module = std::make_unique<PluginModule>();
        // A module that fails to open is reported and skipped, and the remaining ones still load.
        if (!module->Open(path, error)) {
            std::fprintf(stderr, "helioscape-host: %s\n", error.c_str());
            allStarted = false;
            continue;
        }
        // A module that opened but failed to start is still kept, so it gets its End and is
        // released with the others.
        if (!StartPluginModule(*module, &api, error)) {
            std::fprintf(stderr, "helioscape-host: %s: %s\n", path.c_str(), error.c_str());
            allStarted = false;
        }
        modules.push_back(std::move(module));
    }

    int result = kExitOk;
    if (options.command == "list") {
        result = CommandList(*host, options.arguments);
    } else if (options.command == "export") {
        result = CommandExport(*host, options.arguments, options.threads);
    } else {
        result = CommandRender(*host, options.arguments, options.threads);
    }
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) (*it)->End();
    // A failed module open or start turns an otherwise successful run into a plug-in failure; a
    // command's own error code is kept.
    if (result == kExitOk && !allStarted) result = kExitPluginFailure;
    // The context, and with it every node the plug-ins created, goes before modules.clear releases
    // the modules.
    host.reset();
    modules.clear();
    return result;
}

}  // namespace standin
