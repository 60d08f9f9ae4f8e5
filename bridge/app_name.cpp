#include <array>

#include "bridge/tab_bridge.h"
#include "bridge/text.h"

namespace tabbridge {

std::optional<std::string> TabBridge::appName(std::string_view ofExecutable) {
  static const std::array<std::vector<std::string_view>, 2> kSuffixes = {
      graphemeClusters(".app"), graphemeClusters(".app.bundle")};

  const std::string text = decodeUtf8Lossy(ofExecutable);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Every "/" separates, also one that a combining mark would join into a cluster:
    // the file system splits there, and a name must stay one path component.
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty()) continue;

    std::vector<std::string_view> clusters = graphemeClusters(component);
    for (const auto& suffix : kSuffixes) {
      if (clusters.size() < suffix.size()) continue;
      std::size_t keep = clusters.size() - suffix.size();
      if (sameCharactersAt(clusters, keep, suffix)) {
        std::size_t bytes = keep == 0 ? 0 : static_cast<std::size_t>(
                                                clusters[keep].data() - component.data());
        return std::string(component.substr(0, bytes));
      }
    }
  }
  return std::nullopt;
}

}  // namespace tabbridge
