// Reading a plug-in's resource folder:
//   description/<Name>.res            one element per line: kind id SYMBOL [group=id] [unit=u]
//                                     [min=v] [max=v] [cycle]   (v as a user types it: 30deg,
//                                     1500m; a cycle names every value from min to max)
//   strings_<language>/strings.str    id "text"   (the plug-in's string table)
//   strings_<language>/description/<Name>.str   id "label" and id.value "choice" (labels of the
//                                     elements and of a cycle's values)
// Lines starting with # and blank lines are ignored; texts are UTF-8 with \" and \\ escapes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host_context.h"

namespace standin {

// The strings_<language> folder used for a language: the exact identifier, else one of the same
// language (first two letters, any case), else en-US, else the first in name order. Empty when
// the folder holds no string tables.
std::string ChooseStringsLanguage(const std::vector<std::string>& available,
                                  const std::optional<std::string>& language);

// Null with a reason ("file:line: what") when the folder or one of its files cannot be read.
std::unique_ptr<HostResource> LoadResourceFolder(const std::string& folder,
                                                 const std::optional<std::string>& language,
                                                 std::string& error);

}  // namespace standin
