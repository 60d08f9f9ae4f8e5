/*
 * Copies the variable's value, so later changes to the environment leave the result alone.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace tabbridge {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tabbridge
