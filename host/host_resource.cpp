/*
 * Loads a plug-in's resource folder into a HostResource: it lists the strings_ subfolders and the
 * description .res files, picks one language folder, reads that folder's string table, then parses
 * each description file and attaches labels and cycle choice texts from the matching
 * per-description string file. Both line readers work the same way: they strip the CR, skip blank
 * and # lines, and report errors as "file:line: what" through the caller's error string. The first
 * error stops the whole load with a null result. Files are read in sorted order, so the result
 * does not depend on the order in which the directory lists them.
 */
#include "host/host_resource.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/parameter_text.h"

namespace standin {
namespace {

namespace fs = std::filesystem;

// A cycle names each of its values; more than this is not a choice but a number.
constexpr double kMaxChoices = 255;

// The kinds a description line may begin with; any other first word fails the line as an unknown
// kind.
const char* const kElementKinds[] = {"int32",  "float",  "bool",   "vector", "filename",
                                     "string", "button", "static", "group",  "separator"};

// Accepts only a whole int32: empty text, trailing characters ("12x") and values outside int32
// fail, and stol's exceptions are caught as failure. stol skips leading whitespace, so " 5" is
// accepted while "5 " is not.
bool ParseInt(const std::string& text, int32_t& value) {
    if (text.empty()) return false;
    size_t used = 0;
    try {
        const long v = std::stol(text, &used);
        if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return false;
        value = static_cast<int32_t>(v);
        return true;
    } catch (...) {
        return false;
    }
}

// A text's key: the element id, and the choice of a cycle or kOwnText for the element's own.
constexpr int32_t kOwnText = -1;
using TextKey = std::pair<int32_t, int32_t>;

// "id" or "id.choice".
bool ParseTextKey(const std::string& text, TextKey& key) {
    const size_t dot = text.find('.');
    key.second = kOwnText;
    if (dot == std::string::npos) return ParseInt(text, key.first);
    // A negative choice is refused so a choice key never equals kOwnText: "12" gives (12, -1),
    // "12.3" gives (12, 3), "12.-1" fails.
    return ParseInt(text.substr(0, dot), key.first) && ParseInt(text.substr(dot + 1), key.second) &&
           key.second >= 0;
}

// id "text" and id.choice "text" lines into table; false with error set on a malformed line.
bool ReadStringTable(const fs::path& file, std::map<TextKey, std::string>& table,
                     std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file.string() + ": cannot be read";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Strips the CR of a CRLF file so it does not count as text after the closing quote.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string where = file.string() + ":" + std::to_string(number) + ": ";
        const size_t quote = line.find('"', first);
        TextKey key;
        if (quote == std::string::npos ||
            !ParseTextKey(line.substr(first, line.find_first_of(" \t", first) - first), key)) {
            error = where + "expected: id \"text\"";
            return false;
        }
        std::string text;
        size_t i = quote + 1;
        bool closed = false;
        for (; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char e = line[++i];
                text += e == 'n' ? '\n' : e;
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                text += line[i];
            }
        }
        // Only spaces or tabs may follow the closing quote.
        if (!closed || line.find_first_not_of(" \t", i + 1) != std::string::npos) {
            error = where + "unterminated text";
            return false;
        }
        // Keys compare as (id, choice), so "5" and "5.0" are distinct while a repeated "5" fails.
        if (!table.emplace(key, text).second) {
            error = where + "id " + line.substr(first, line.find_first_of(" \t", first) - first) +
                    " given twice";
            return false;
        }
    }
    return true;
}

// Called after all options of a line are read, so bounds are parsed in the element's unit whatever
// the option order: "min=30deg" on an angle is stored in radians.
bool ReadRange(DescriptionElement& e, const std::string& minimum, const std::string& maximum,
               const std::string& where, std::string& error) {
    const bool numeric = e.kind == "int32" || e.kind == "float" || e.kind == "vector";
    if ((!minimum.empty() || !maximum.empty() || e.cycle) && !numeric) {
        error = where + "a range needs a number kind";
        return false;
    }
    for (const auto& [text, bound] : {std::pair{&minimum, &e.minimum}, {&maximum, &e.maximum}}) {
        if (text->empty()) continue;
        double value = 0.0;
        if (!ParseStoredNumber(*text, e.unit, value)) {
            error = where + "bad bound \"" + *text + "\"";
            return false;
        }
        *bound = value;
    }
    if (e.minimum && e.maximum && *e.minimum > *e.maximum) {
        error = where + "min above max";
        return false;
    }
    // A cycle spans at most kMaxChoices + 1 values: min=0 max=255 passes with 256 choices, max=256
    // fails.
    if (e.cycle &&
        (e.kind != "int32" || !e.minimum || !e.maximum || *e.maximum - *e.minimum > kMaxChoices)) {
        error = where + "a cycle needs an int32 with min and max";
        return false;
    }
    return true;
}

bool ReadDescription(const fs::path& file, HostDescription& description, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file.string() + ": cannot be read";
        return false;
    }
    // The file's stem names the description, and the loader finds its labels file by this name:
    // Sun.res reads description/Sun.str.
    description.name = file.stem().string();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string kind;
        if (!(words >> kind) || kind[0] == '#') continue;
        const std::string where = file.string() + ":" + std::to_string(number) + ": ";
        DescriptionElement e;
        e.kind = kind;
        std::string idText;
        if (std::find(std::begin(kElementKinds), std::end(kElementKinds), kind) ==
            std::end(kElementKinds)) {
            error = where + "unknown kind \"" + kind + "\"";
            return false;
        }
        if (!(words >> idText >> e.symbol) || !ParseInt(idText, e.id)) {
            error = where + "expected: kind id SYMBOL";
            return false;
        }
        std::string option;
        std::string minimum;
        std::string maximum;
        while (words >> option) {
            // A group= whose number does not parse falls through to the unknown-option error.
            if (option.rfind("group=", 0) == 0 && ParseInt(option.substr(6), e.group)) continue;
            if (option == "unit=angle" || option == "unit=length") {
                e.unit = option.substr(5);
                continue;
            }
            if (option.rfind("min=", 0) == 0 || option.rfind("max=", 0) == 0) {
                (option[1] == 'i' ? minimum : maximum) = option.substr(4);
                continue;
            }
            if (option == "cycle") {
                e.cycle = true;
                continue;
            }
            error = where + "unknown option \"" + option + "\"";
            return false;
        }
        if (!ReadRange(e, minimum, maximum, where, error)) return false;
        // Ids must be unique only within one description file.
        for (const DescriptionElement& other : description.elements) {
            if (other.id == e.id) {
                error = where + "id " + idText + " given twice";
                return false;
            }
        }
        description.elements.push_back(std::move(e));
    }
    return true;
}

}  // namespace

std::string ChooseStringsLanguage(const std::vector<std::string>& available,
                                  const std::optional<std::string>& language) {
    if (available.empty()) return {};
    std::vector<std::string> sorted = available;
    // Sorting makes the pick independent of directory order: with de-DE, en-GB and en-US
    // available, "en-AU" has no exact match and takes en-GB as the first with prefix "en"; "fr"
    // falls to en-US.
    std::sort(sorted.begin(), sorted.end());
    if (language && !language->empty()) {
        for (const std::string& a : sorted) {
            if (a == *language) return a;
        }
        const std::string primary = Lower(language->substr(0, 2));
        for (const std::string& a : sorted) {
            if (Lower(a.substr(0, 2)) == primary) return a;
        }
    }
    for (const std::string& a : sorted) {
        if (a == "en-US") return a;
    }
    return sorted.front();
}

std::unique_ptr<HostResource> LoadResourceFolder(const std::string& folder,
                                                 const std::optional<std::string>& language,
                                                 std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = folder + ": no resource folder";
        return nullptr;
    }
    auto resource = std::make_unique<HostResource>();
    resource->folder = folder;
    std::vector<std::string> languages;
    std::vector<fs::path> descriptionFiles;
    try {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory() && name.rfind("strings_", 0) == 0) {
                // The language identifier is the folder name after the eight-character strings_
                // prefix.
                languages.push_back(name.substr(8));
            }
        }
        const fs::path descriptions = fs::path(folder) / "description";
        if (fs::is_directory(descriptions)) {
            for (const auto& entry : fs::directory_iterator(descriptions)) {
                if (entry.path().extension() == ".res") descriptionFiles.push_back(entry.path());
            }
        }
    } catch (const fs::filesystem_error& e) {
        error = e.what();
        return nullptr;
    }
    std::sort(descriptionFiles.begin(), descriptionFiles.end());
    resource->stringsLanguage = ChooseStringsLanguage(languages, language);
    const fs::path strings = fs::path(folder) / ("strings_" + resource->stringsLanguage);
    // A missing strings.str, or no language folder at all, leaves strings empty without error;
    // only own-text entries are kept, so id.choice lines in this table are dropped.
    if (!resource->stringsLanguage.empty() && fs::exists(strings / "strings.str", ec)) {
        std::map<TextKey, std::string> table;
        if (!ReadStringTable(strings / "strings.str", table, error)) return nullptr;
        for (auto& [key, text] : table) {
            if (key.second == kOwnText) resource->strings[key.first] = std::move(text);
        }
    }
    for (const fs::path& file : descriptionFiles) {
        HostDescription description;
        if (!ReadDescription(file, description, error)) return nullptr;
        const fs::path labels = strings / "description" / (description.name + ".str");
        std::map<TextKey, std::string> table;
        if (!resource->stringsLanguage.empty() && fs::exists(labels, ec) &&
            !ReadStringTable(labels, table, error)) {
            return nullptr;
        }
        for (DescriptionElement& e : description.elements) {
            const auto found = table.find({e.id, kOwnText});
            if (found != table.end()) {
                // The one label fills both the long and the short label value of the element.
                for (int32_t key : {ELEMENT_LABEL, ELEMENT_SHORT_LABEL}) {
                    HostValue& v = e.element.values[key];
                    v.type = VALUETYPE_STRING;
                    v.text = found->second;
                }
            }
            if (!e.cycle) continue;
            // A choice without a label is shown by its number.
            for (auto k = static_cast<int32_t>(*e.minimum); k <= *e.maximum; ++k) {
                const auto choice = table.find({e.id, k});
                e.choices.push_back(choice != table.end() ? choice->second : std::to_string(k));
            }
        }
        resource->descriptions.push_back(std::move(description));
    }
    return resource;
}

}  // namespace standin
