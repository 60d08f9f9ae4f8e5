#pragma once

#include <chrono>
#include <string>
#include <string_view>

// What every verb of tab-bridge-ctl prints: results on stdout, errors on stderr with the
// exit status that goes with them.
namespace tabbridge::ctl {

extern const char kUsage[];

// Prints "tab-bridge-ctl: message" on stderr; returns the exit status 1.
int fail(const std::string& message);

// Prints the message and the usage on stderr; returns the exit status 2.
int usageError(const std::string& message);

void print(std::string_view text);

// "42s", "5m07s", "3h02m", "2d04h".
std::string ageText(std::chrono::seconds age);

// Text as a JSON string; bytes that are no UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

// A message or command as the JSON output of the verbs carries it: the JSON text itself,
// written compactly, when the bytes are one JSON text; else the bytes as a JSON string.
std::string jsonMessage(std::string_view bytes);

}  // namespace tabbridge::ctl
