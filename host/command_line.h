#pragma once

#include <optional>
#include <string>

namespace tabbridge {

// What the host prints for `tab-bridge --version` or `tab-bridge --help`, when that is
// exactly the first argument; absent for anything else. A browser passes an extension
// origin, or a manifest path and an add-on id, so the two never meet.
std::optional<std::string> commandLineAnswer(int argc, char** argv);

}  // namespace tabbridge
