// The command line of the stand-in host program: options, plug-in loading and the commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace standin {

inline constexpr int kExitOk = 0;
inline constexpr int kExitPluginFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnavailable = 3;

struct HostOptions {
    std::string pluginsFolder;            // empty: <program folder>/plugins
    std::optional<std::string> language;  // unset: from the locale
    bool noLanguage = false;              // --language none: the host has no current language
    int threads = -1;                     // worker threads; -1: one per hardware thread
    std::string command;
    std::vector<std::string> arguments;  // after the command
};

// The language identifier of the POSIX locale (LC_ALL, LC_MESSAGES, LANG): "de_DE.UTF-8" gives
// "de-DE"; an unset, "C" or "POSIX" locale gives "en-US".
std::string LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);

// false with a message for unknown options or missing values.
bool ParseHostOptions(const std::vector<std::string>& args, HostOptions& options,
                      std::string& error);

// The whole program; argv[0] locates the default plug-in folder.
int RunHost(int argc, char** argv);

}  // namespace standin
