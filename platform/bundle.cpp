#include "platform/bundle.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "platform/files.h"

namespace tabbridge {

std::optional<std::string> bundleIdentifierFromInfoPlist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> id;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root, "CFBundleIdentifier");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      // By pointer and length: plist_get_string_val asserts, and so aborts the
      // process, on a string that holds a NUL byte, which a binary plist can encode.
      std::uint64_t length = 0;
      const char* value = plist_get_string_ptr(node, &length);
      // No folder name can carry a NUL byte, so such an identifier counts as none.
      if (value != nullptr && std::memchr(value, '\0', length) == nullptr) {
        id = std::string(value, length);
      }
    }
  }
  plist_free(root);
  return id;
}

std::optional<std::string> bundleIdentifier(const std::string& app) {
  struct stat info {};
  if (stat(app.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  std::string plistPath = app;
  if (plistPath.empty() || plistPath.back() != '/') plistPath += '/';
  plistPath += "Contents/Info.plist";
  std::optional<std::string> bytes = readWholeFile(plistPath);
  if (!bytes) return std::nullopt;
  return bundleIdentifierFromInfoPlist(*bytes);
}

}  // namespace tabbridge
