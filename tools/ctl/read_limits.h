#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/exchange_names.h"

// How much of each kind of file the verbs read from the disk (readFileSnapshot stops at
// these). Each is far above what a sound file of its kind holds, and small enough that a
// huge or sparse file costs nothing: a file over its limit is reported, never read.
// Command and state files have the browsers' message limits (bridge/exchange_names.h).
namespace tabbridge::ctl {

// More than any manifest register writes, with room for long ID lists written by hand.
inline constexpr std::size_t kManifestReadLimit = 1 << 20;

// Administrators list URLs and extensions by the thousand in managed policies.
inline constexpr std::size_t kPolicyReadLimit = 8 << 20;

// An application.ini or a D-Bus service file: a few lines of key=value.
inline constexpr std::size_t kIniReadLimit = 64 << 10;

// "<size> bytes, over the <limit> that doctor reads of <what>".
inline std::string overReadLimit(std::int64_t size, std::size_t limit, std::string_view what) {
  return std::to_string(size) + " bytes, over the " + mebibytesText(limit) + " that doctor reads of " +
         std::string(what);
}

}  // namespace tabbridge::ctl
