#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a host manifest that is not valid JSON still says: a file the browsers refuse
// whole (a trailing comma, a comment, a comma missing between members) still names its
// host, its program and the extensions it allowed, and register and doctor keep those
// when they write it anew rather than lose the user's IDs.
namespace tabbridge::ctl {

struct RecoveredManifest {
  std::optional<std::string> name;  // the top-level "name" string
  std::optional<std::string> path;  // the top-level "path" string
  std::vector<std::string> allowed;  // the strings in the top-level allowed list
};

// The top-level members of a manifest read leniently: a string after "name" or "path",
// the strings of the array after allowedKey ("allowed_origins" or "allowed_extensions"),
// each the last one given, as a JSON reader keeps the last of a name. Members of nested
// objects and values that are no strings count for nothing; a text that does not start
// with "{" says nothing. One pass over the text, without recursion.
RecoveredManifest recoverManifest(std::string_view text, std::string_view allowedKey);

}  // namespace tabbridge::ctl
