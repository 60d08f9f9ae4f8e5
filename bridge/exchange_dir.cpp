#include "bridge/path_text.h"
#include "bridge/tab_bridge.h"
#include "bridge/text.h"

namespace tabbridge {

// The folder of the exchange directory: "Orvex" for the host application itself,
// "Orvex-<suffix>" for its variants (<defaultBundleId>.<suffix>), and
// "Orvex-<identifier>" for every other identifier, the empty one included.
static std::string folderName(const std::optional<std::string>& forId) {
  if (!forId) return "Orvex";
  const std::string id = decodeUtf8Lossy(*forId);
  static const std::vector<std::string_view> kDefault = graphemeClusters(defaultBundleId);
  static const std::vector<std::string_view> kDot = graphemeClusters(".");

  std::vector<std::string_view> clusters = graphemeClusters(id);
  if (clusters.size() == kDefault.size() && sameCharactersAt(clusters, 0, kDefault)) {
    return "Orvex";
  }
  if (clusters.size() > kDefault.size() && sameCharactersAt(clusters, 0, kDefault) &&
      sameCharactersAt(clusters, kDefault.size(), kDot)) {
    std::size_t cut = kDefault.size() + 1;
    std::size_t offset = cut == clusters.size()
                             ? id.size()
                             : static_cast<std::size_t>(clusters[cut].data() - id.data());
    return "Orvex-" + id.substr(offset);
  }
  return "Orvex-" + id;
}

std::string TabBridge::dir(const std::optional<std::string>& forId, std::string_view home) {
  return appendingPathComponent(
      home, "Library/Application Support/" + folderName(forId) + "/browsers");
}

}  // namespace tabbridge
