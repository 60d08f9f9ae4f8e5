#include "platform/bundle.h"

#include <dlfcn.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "platform/file_reads.h"

namespace tabbridge {

namespace {

// The few libplist functions the reader needs, with the header's own types.
struct PlistLibrary {
  decltype(&plist_from_memory) fromMemory = nullptr;
  decltype(&plist_get_node_type) nodeType = nullptr;
  decltype(&plist_dict_get_item) dictItem = nullptr;
  decltype(&plist_get_string_ptr) stringPointer = nullptr;
  decltype(&plist_free) release = nullptr;
};

template <typename Function>
bool bindFunction(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

struct LoadedPlist {
  const PlistLibrary* functions = nullptr;
  std::string failure;  // why functions is null
};

// Opened on the first Info.plist, not linked: on Linux a host rarely sits in a bundle,
// and a browser starts a host for every connection, so mapping libplist (and the libm it
// needs) at every start was paid for nothing. No functions when the library cannot be
// opened, which reads as no identifier.
const LoadedPlist& loadedPlist() {
  static const LoadedPlist loaded = [] {
    LoadedPlist result;
    void* library = dlopen(TAB_BRIDGE_PLIST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      result.failure = reason != nullptr ? reason : "dlopen failed";
      return result;
    }
    static PlistLibrary functions;
    const char* missing = nullptr;
    auto bind = [&](const char* name, auto& function) {
      if (missing == nullptr && !bindFunction(library, name, function)) missing = name;
    };
    bind("plist_from_memory", functions.fromMemory);
    bind("plist_get_node_type", functions.nodeType);
    bind("plist_dict_get_item", functions.dictItem);
    bind("plist_get_string_ptr", functions.stringPointer);
    bind("plist_free", functions.release);
    if (missing == nullptr) {
      result.functions = &functions;
    } else {
      result.failure = std::string("it has no function ") + missing;
    }
    return result;
  }();
  return loaded;
}

const PlistLibrary* plistLibrary() { return loadedPlist().functions; }

}  // namespace

std::optional<std::string> bundleIdentifierFromInfoPlist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  const PlistLibrary* plist = plistLibrary();
  if (plist == nullptr) return std::nullopt;
  plist_t root = nullptr;
  plist->fromMemory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> id;
  if (plist->nodeType(root) == PLIST_DICT) {
    plist_t node = plist->dictItem(root, "CFBundleIdentifier");
    if (node != nullptr && plist->nodeType(node) == PLIST_STRING) {
      // By pointer and length: plist_get_string_val asserts, and so aborts the
      // process, on a string that holds a NUL byte, which a binary plist can encode.
      std::uint64_t length = 0;
      const char* value = plist->stringPointer(node, &length);
      // No folder name can carry a NUL byte, so such an identifier counts as none.
      if (value != nullptr && std::memchr(value, '\0', length) == nullptr) {
        id = std::string(value, length);
      }
    }
  }
  plist->release(root);
  return id;
}

const char* plistLibraryName() { return TAB_BRIDGE_PLIST_LIBRARY; }

std::optional<std::string> plistLibraryFailure() {
  const LoadedPlist& loaded = loadedPlist();
  if (loaded.functions != nullptr) return std::nullopt;
  return loaded.failure;
}

BundleLookup lookUpBundleIdentifier(const std::string& app) {
  BundleLookup lookup;
  struct stat info {};
  if (stat(app.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return lookup;
  std::string plistPath = app;
  if (plistPath.empty() || plistPath.back() != '/') plistPath += '/';
  plistPath += "Contents/Info.plist";
  std::optional<std::string> bytes = readWholeFile(plistPath);
  if (!bytes) return lookup;
  lookup.id = bundleIdentifierFromInfoPlist(*bytes);
  if (!lookup.id && !bytes->empty()) {
    if (std::optional<std::string> failure = plistLibraryFailure()) {
      lookup.unreadInfoPlist = std::move(plistPath);
      lookup.libraryFailure = std::move(*failure);
    }
  }
  return lookup;
}

std::optional<std::string> bundleIdentifier(const std::string& app) { return lookUpBundleIdentifier(app).id; }

}  // namespace tabbridge
