#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tabbridge {

// Replaces the whole content of path so that a reader finds either the previous
// content or the new one, complete. The file gets exactly mode (the umask plays no
// part): 0600 for the host's state files, 0644 for what others must read. Nothing at
// path or beside it is followed if it is a link: the new content goes to a temporary
// file created exclusively under a random name in the same folder, which is renamed
// over path. On failure the file keeps its previous content, no temporary file is left
// behind, and errno tells why.
bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace tabbridge
