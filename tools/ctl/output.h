#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ctl/exchange_view.h"

// What every verb of tab-bridge-ctl prints: results on stdout, errors on stderr with the
// exit status that goes with them.
namespace tabbridge::ctl {

// The usage, and last where the guides are for this program: beside it when it is
// installed, in the source when it runs from its build.
std::string usage();

// The part of the usage about one verb ("doctor"); absent for a name that is no verb.
std::optional<std::string> verbUsage(std::string_view verb);

// Prints "tab-bridge-ctl: message" on stderr, on one line; returns the exit status 1.
int fail(const std::string& message);

// A wrong command line: prints "tab-bridge-ctl: message; see tab-bridge-ctl --help" on
// stderr, one line that the usage would push off the screen; returns the exit status 2.
int usageError(const std::string& message);

void print(std::string_view text);
// Prints and flushes at once, for output that a reader follows as it comes. False when
// it could not be written, with errno telling why (EPIPE: the reader has gone).
bool printNow(std::string_view text);

// Run first: a standard output that was closed is held by a descriptor that takes no
// writes, so that no file the verb opens takes its place and every write fails.
void keepStandardOutputClosed();

// Run last, as coreutils' close_stdout: flushes and closes standard output. The status
// given, or 1 with a message on stderr when any output could not be written (a full
// disk, a closed output); a reader that has gone (EPIPE) is no failure.
int closeStandardOutput(int status);

// "42s", "5m07s", "3h02m", "2d04h".
std::string ageText(std::chrono::seconds age);

// Text as a JSON string; bytes that are no UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

// Text from names, files and other programs as one line of text output: bytes that are
// no UTF-8 become U+FFFD, control characters (NUL, line breaks, escape sequences)
// become \n, \r, \t or \xNN, and text longer than limit bytes is cut there and says how
// much was left out.
std::string lineText(std::string_view text, std::size_t limit);

// A message as the JSON output of the verbs carries it: when the bytes are one JSON text,
// that text as it was written (member order, repeated names and number spellings kept);
// else the bytes as a JSON string. Never holds a line break.
std::string jsonMessage(std::string_view bytes);

// A time in ns since the Unix epoch as RFC 3339 text in UTC with milliseconds,
// "2024-05-01T09:30:00.123Z" (cut, not rounded, to the millisecond).
std::string rfc3339Utc(std::int64_t nanoseconds);

// One JSON object of the verbs' output, on one line: members in the order added, names
// and strings through jsonString, no white space.
class JsonObject {
 public:
  JsonObject& string(std::string_view name, std::string_view value);
  JsonObject& number(std::string_view name, long long value);
  JsonObject& boolean(std::string_view name, bool value);
  // json is one JSON text (a message from jsonMessage, an array from jsonArray), put in
  // as it is.
  JsonObject& raw(std::string_view name, std::string_view json);
  // The object as it stands, always complete: a stored message of up to 1 MiB can be
  // six times that as JSON, so the text is built once and never copied to close it.
  const std::string& text() const { return text_; }

 private:
  std::string text_ = "{}";
};

// The JSON texts as one array, in their order.
std::string jsonArray(const std::vector<std::string>& values);

// A host in the JSON output of list and show: "browser", "pid", "live" (it runs), "stateFile",
// "lastMessageAt" (RFC 3339) and "lastMessageMs" (ms since the Unix epoch), both the
// time of the last message, and "tooLarge"; show adds the message after them.
JsonObject hostJson(const HostFile& host);

}  // namespace tabbridge::ctl
