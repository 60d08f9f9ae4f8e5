#include "bridge/exchange_names.h"

#include <charconv>
#include <limits>

namespace tabbridge {

std::string stateFileName(std::string_view browser, int pid) {
  return std::string(browser) + "-" + std::to_string(pid) + ".json";
}

std::string commandFileName(std::string_view browser) { return std::string(browser) + ".cmd"; }

std::string lockFileName(std::string_view stateFileName) { return "." + std::string(stateFileName) + ".lock"; }

std::optional<std::string> parseLockFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".lock";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kSuffix.size());
  if (!parseStateFileName(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> parseCommandFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".cmd";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  // The hosts' temporary files start with "." too, but never end in ".cmd".
  name.remove_suffix(kSuffix.size());
  return std::string(name);
}

std::optional<int> parseProcessId(std::string_view text) {
  // std::from_chars would take "-5" and "0812"; requiring a first digit from 1 to 9 rules out
  // signs, zero and leading zeros.
  if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops quietly at the first non-digit, so "12a" is caught only by comparing the end
  // pointer.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<StateFileName> parseStateFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // The browser name may hold "-" itself; the pid is what follows the last one.
  std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<int> pid = parseProcessId(name.substr(dash + 1));
  if (!pid) return std::nullopt;
  return StateFileName{std::string(name.substr(0, dash)), *pid};
}

}  // namespace tabbridge
