#include <cstdint>
#include <string_view>

#include "bridge/exchange_names.h"

// The mark by which the tools know a process as a host (kHostNoteName). An allocated
// note stays through strip and through the linker's garbage collection, and a renamed
// or copied host keeps it.
namespace {

struct HostNote {
  std::uint32_t nameSize = sizeof tabbridge::kHostNoteName;
  std::uint32_t descriptionSize = 0;
  std::uint32_t type = tabbridge::kHostNoteType;
  // The name with its terminating zero, padded to a multiple of four bytes.
  char name[(sizeof tabbridge::kHostNoteName + 3) / 4 * 4] = "tab-bridge";
};
static_assert(std::string_view(HostNote{}.name) == tabbridge::kHostNoteName);

[[gnu::section(".note.tab-bridge"), gnu::used, gnu::retain]] alignas(4) const HostNote kHostNote;

}  // namespace
