#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/ctl/exchange_view.h"

// What every verb of tab-bridge-ctl prints: results on stdout, errors on stderr with the
// exit status that goes with them.
namespace tabbridge::ctl {

extern const char kUsage[];

// Prints "tab-bridge-ctl: message" on stderr; returns the exit status 1.
int fail(const std::string& message);

// Prints the message and the usage on stderr; returns the exit status 2.
int usageError(const std::string& message);

void print(std::string_view text);
// Prints and flushes at once, for output that a reader follows as it comes. False when
// it could not be written, with errno telling why (EPIPE: the reader has gone).
bool printNow(std::string_view text);

// "42s", "5m07s", "3h02m", "2d04h".
std::string ageText(std::chrono::seconds age);

// Text as a JSON string; bytes that are no UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

// A message as the JSON output of the verbs carries it: when the bytes are one JSON text,
// that text as it was written (member order, repeated names and number spellings kept);
// else the bytes as a JSON string. Never holds a line break.
std::string jsonMessage(std::string_view bytes);

// A time in ns since the Unix epoch as RFC 3339 text in UTC with milliseconds,
// "2024-05-01T09:30:00.123Z" (cut, not rounded, to the millisecond).
std::string rfc3339Utc(std::int64_t nanoseconds);

// The members that describe a host in the JSON output of list and show, without the
// braces around them: "browser", "pid", "live", "stateFile", "lastMessageAt" (RFC 3339)
// and "lastMessageMs" (ms since the Unix epoch), both the time of the last message, and
// "tooLarge".
std::string hostJsonMembers(const HostFile& host);

}  // namespace tabbridge::ctl
