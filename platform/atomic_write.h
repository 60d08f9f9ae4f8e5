#pragma once

#include <string>
#include <string_view>

namespace tabbridge {

// Replaces the whole content of path so that a reader finds either the previous
// content or the new one, complete. A new file gets mode 0600. On failure the file
// keeps its previous content, no temporary file is left behind, and errno tells why.
bool writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace tabbridge
