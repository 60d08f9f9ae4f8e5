/*
 * Forms what the verbs print and records whether standard output took it. Text bound for a
 * terminal line goes through lineText, text bound for JSON through jsonString or jsonMessage, and
 * JsonObject joins the resulting pieces into one line. Results then leave through print or
 * printNow, which share outputError: the first failure stays there until closeStandardOutput turns
 * it into a message and an exit status. keepStandardOutputClosed has to come before a verb opens
 * files, and closeStandardOutput after the last print, because the stream is gone afterwards.
 */
#include "tools/ctl/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/executable_path.h"
#include "bridge/text.h"

namespace tabbridge::ctl {

namespace {

// verbUsage reads the layout of this text, so indentation carries meaning: exactly two spaces
// start a verb, three or more continue the entry above, and none belongs to no verb. The last line
// ends in a comma because usage() completes the sentence with the guides' folder.
const char kUsage[] =
    "usage: tab-bridge-ctl COMMAND | --version | --help\n"
    "The host application's side of the exchange directory of tab-bridge.\n"
    "  dir                          print the exchange directory\n"
    "  list [--json]                the host processes that have stored a message, with\n"
    "                               the age of each state file; \"not running\" marks a\n"
    "                               host that has ended (its process id is gone or now\n"
    "                               belongs to a process started after the last message)\n"
    "  show BROWSER PID [--json]    print the latest message of one host process\n"
    "  show STATEFILE [--json]      the same, by the state file's name or path\n"
    "  send BROWSER JSON [--max PID=N ...]\n"
    "                               write JSON (\"-\": read it from standard input) as\n"
    "                               the command for every host process of BROWSER, by\n"
    "                               rename; each --max adds PID's value to \"maxByPid\",\n"
    "                               which that process sends as \"max\". A command equal\n"
    "                               to the file's content is refused: no host would send\n"
    "                               it again (change a member, e.g. a sequence number)\n"
    "  watch [--browser NAME]       until interrupted, one JSON object per line for each\n"
    "                               host that appears (\"host\"), message it stores\n"
    "                               (\"message\"), host that ends (\"gone\") and command\n"
    "                               file that changes (\"command\"); first the hosts there.\n"
    "                               Exits 0 when its reader leaves, 1 when it cannot follow\n"
    "                               every host (e.g. out of file descriptors).\n"
    "                               --browser: only the files of NAME, the browser as\n"
    "                               the hosts name it (NAME-PID.json), case included\n"
    "  doctor [--browser NAME] [--extension-id ID ...] [--user-data-dir DIR] [--json]\n"
    "         [--problems] [--fix [--dry-run]] [--system-root DIR]\n"
    "                               why an extension cannot reach the host: follows each\n"
    "                               browser's own lookup (its managed policies, per-user\n"
    "                               and system-wide manifests, the extensions installed\n"
    "                               that name the host, its running processes, whether\n"
    "                               the host can start, the exchange directory) to one\n"
    "                               verdict line per browser in use (\"connects\", or\n"
    "                               \"fails with\" the browser's message), then one line\n"
    "                               per finding (ok, note, warning, error), each problem\n"
    "                               with the shell command that mends it. Exit status 1\n"
    "                               when a browser in use fails for an extension that\n"
    "                               wants the host, or with any error.\n"
    "                               --problems: only notes, warnings, errors and the\n"
    "                               summary.\n"
    "                               --browser: NAME as the browser table names it\n"
    "                               (\"Chrome Beta\"), in any case.\n"
    "                               --extension-id: the extension that should connect (a\n"
    "                               Chromium ID or a Firefox add-on ID; repeatable).\n"
    "                               --user-data-dir: the Chromium profile folder the\n"
    "                               browser runs with (with --browser).\n"
    "                               --fix: make the printed fixes that change only what\n"
    "                               tab-bridge owns (its manifest, for the browser and\n"
    "                               profile concerned, allowing only IDs built in,\n"
    "                               already allowed, given, or of installed extensions\n"
    "                               that name the host; its host's execute bit or a copy\n"
    "                               off a noexec mount; the folder behind a link of the\n"
    "                               user's that leads nowhere),\n"
    "                               printing each, then check again; the exit status is\n"
    "                               the second run's. Never a policy, another program's\n"
    "                               manifest or a system-wide folder. --dry-run: print\n"
    "                               what --fix would do, change nothing.\n"
    "                               --system-root looks for system-wide folders and\n"
    "                               packages under DIR instead of /; meant for tests.\n"
    "                               See troubleshooting.md (below)\n"
    "  register [--unregister] [--dry-run] [--replace] [--name NAME]\n"
    "           [--executable PATH] [--build DIR] [--chromium-id ID ...]\n"
    "           [--firefox-id ID ...] [--os OS] [--browser NAME [--user-data-dir DIR]]\n"
    "                               put the host's manifest into the per-user folder of\n"
    "                               every browser installed (its executable found) or\n"
    "                               with its configuration folder; a manifest there that\n"
    "                               names another executable stops it (exit 1, nothing\n"
    "                               written) unless --replace, which lists the IDs lost\n"
    "                               (one whose program is gone, a link to nothing and\n"
    "                               ours that is not valid JSON are replaced unasked);\n"
    "                               --unregister takes away those naming the executable\n"
    "                               (never a folder); --dry-run lists every browser and\n"
    "                               checks the folders, changes nothing. Defaults: the\n"
    "                               installed host, the host name and IDs this program\n"
    "                               was built with (--build: that build's host and\n"
    "                               cache); --os linux|macos. --browser: that browser\n"
    "                               only; --user-data-dir: the Chromium-family profile\n"
    "                               folder it runs with, whose NativeMessagingHosts it\n"
    "                               reads instead. --flatpak-spawn: for the browsers\n"
    "                               installed as Flatpaks instead, the manifest in the\n"
    "                               app's folder ~/.var/app/<app-id>/ and a wrapper there\n"
    "                               that runs the host outside through flatpak-spawn;\n"
    "                               prints the flatpak override it needs, never runs it\n"
    "The exchange directory follows ZT_BRIDGE_ID, as the host's does.\n"
    "Guides: troubleshooting.md and integration.md, with an example host application,\n";

// The overload with an error code keeps a missing or unreadable path from throwing; such a path
// simply counts as no folder. A link to a folder counts as one.
bool isFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Looks relative to the program first, so an installation moved to another prefix still finds its
// own guides: /opt/x/bin/tab-bridge-ctl leads to /opt/x/share/doc/tab-bridge.
std::string guidesFolder() {
  const std::string own = ownExecutablePath();
  if (!own.empty()) {
    const std::string bin = deletingLastPathComponent(own);
    const std::string installed = deletingLastPathComponent(bin) + "/share/doc/tab-bridge";
    if (isFolder(installed)) return installed;
    // Run from its build folder, whose CMake cache is beside it.
    std::error_code ec;
    // Both conditions are needed: the cache shows that the program runs from a build folder, and
    // the source folder compiled in may have been moved or deleted since the build.
    if (std::filesystem::exists(bin + "/CMakeCache.txt", ec) && isFolder(TAB_BRIDGE_SOURCE_DOC_DIR)) {
      return TAB_BRIDGE_SOURCE_DOC_DIR;
    }
  }
  // The last resort, also when the program's own path is unknown. It is returned without a look at
  // the disk, so that usage() has a folder to name in every case.
  return TAB_BRIDGE_DOC_DIR;
}

}  // namespace

// The folder is looked up at each call, since it depends on where the program runs from and cannot
// be part of the constant text.
std::string usage() { return std::string(kUsage) + "in " + guidesFolder() + "/.\n"; }

// Walks the usage once, line by line, with inside telling whether the current line belongs to the
// verb. Nothing stops at the first match, so "show", which has two entries, gets both.
std::optional<std::string> verbUsage(std::string_view verb) {
  // A verb's part of the usage: its lines ("  VERB ..."), each with the lines under it,
  // which stand further in.
  const std::string_view all = kUsage;
  std::string part;
  bool inside = false;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    // end moves one past the line break, so each line keeps its own and can be appended as it
    // stands; a last line without one would run to the end of the text.
    end = end == std::string_view::npos ? all.size() : end + 1;
    const std::string_view line = all.substr(at, end - at);
    at = end;
    // A continuation line leaves inside as it was, and so shares the fate of the verb line above
    // it.
    const bool continued = line.starts_with("   ");
    if (!continued) {
      // A line without indentation gives an empty rest, which matches no verb. That switches
      // inside off at the closing lines, which would otherwise be added to the last verb,
      // "register".
      const std::string_view rest = line.starts_with("  ") ? line.substr(2) : std::string_view();
      // The character after the verb must end the word, so "reg" does not find "register". The
      // size is compared first because that character is then read by index.
      inside = rest.starts_with(verb) && rest.size() > verb.size() &&
               (rest[verb.size()] == ' ' || rest[verb.size()] == '\n');
    }
    if (inside) part += line;
  }
  if (part.empty()) return std::nullopt;
  return "usage: tab-bridge-ctl " + std::string(verb) + " (all commands: tab-bridge-ctl --help)\n" + part +
         "The exchange directory follows ZT_BRIDGE_ID, as the host's does.\n";
}

namespace {

// A message names paths and arguments as given: it stays on its one line, and a long
// one keeps its start and its end, where the reason often is.
std::string messageLine(const std::string& message) {
  // A message of 5000 bytes shows its first 1500, "(2000 bytes left out)" and its last 1500. The
  // limit passed to lineText counts bytes after escaping, so a part full of control characters can
  // be shortened once more there. A cut through a multi-byte character leaves stray bytes, which
  // come out as U+FFFD.
  constexpr std::size_t kPart = 1500;
  if (message.size() <= 2 * kPart) return lineText(message, 2 * kPart);
  return lineText(message.substr(0, kPart), kPart) + " ... (" + std::to_string(message.size() - 2 * kPart) +
         " bytes left out) ... " + lineText(message.substr(message.size() - kPart), kPart);
}

}  // namespace

// The message is an argument of the format, never the format itself, so a percent sign in a path
// is printed as it is.
int fail(const std::string& message) {
  std::fprintf(stderr, "tab-bridge-ctl: %s\n", messageLine(message).c_str());
  return 1;
}

// The pointer to --help stands outside messageLine, so a long message cannot push it into the part
// left out.
int usageError(const std::string& message) {
  std::fprintf(stderr, "tab-bridge-ctl: %s; see tab-bridge-ctl --help\n", messageLine(message).c_str());
  return 2;
}

namespace {

// Why standard output first failed; 0 while every write has gone through.
int outputError = 0;

// Only the first error is kept, as later ones tend to be its consequences. An error of 0 becomes
// EIO, because 0 in outputError means that nothing has failed.
void noteOutputError(int error) {
  if (outputError == 0) outputError = error != 0 ? error : EIO;
}

}  // namespace

// Gives the caller no result: the stream is buffered, so success here does not mean that the bytes
// have arrived. A short count is noted and comes to light in closeStandardOutput.
void print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) noteOutputError(errno);
}

// Also false when an earlier print failed, since outputError is never reset: once output is lost,
// a loop that follows events can stop at its next call.
bool printNow(std::string_view text) {
  print(text);
  if (std::fflush(stdout) != 0) noteOutputError(errno);
  return outputError == 0 && !std::ferror(stdout);
}

void keepStandardOutputClosed() {
  // Asking for the descriptor's flags changes nothing. Only EBADF means that descriptor 1 is
  // closed; in any other case it is left alone.
  if (fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return;
  // Left closed, descriptor 1 would go to the next file opened, and a verb's output into
  // that file. Opened for reading only, every write to it fails, as it would have.
  const int fd = open("/dev/null", O_RDONLY | O_NOCTTY);
  if (fd >= 0 && fd != STDOUT_FILENO) close(fd);
}

// Flushing and closing are both checked, because a full disk may show only when the buffer is
// written out, and some file systems report a failed write only at close.
int closeStandardOutput(int status) {
  if (std::fflush(stdout) != 0) noteOutputError(errno);
  // Catches a stream marked as failed for which no error was noted; when one was, noteOutputError
  // keeps that more exact reason.
  if (std::ferror(stdout)) noteOutputError(EIO);
  if (std::fclose(stdout) != 0) noteOutputError(errno);
  // A reader that has left (watch's normal end) is no failure of ours.
  if (outputError == 0 || outputError == EPIPE) return status;
  std::fprintf(stderr, "tab-bridge-ctl: cannot write standard output: %s\n", std::strerror(outputError));
  // A verb that has already failed keeps its own status, so a 2 for a wrong command line does not
  // turn into 1.
  return status != 0 ? status : 1;
}

// Shows the two largest units and cuts the rest: 93784 s is 93784 / 86400 = 1 day, and the
// remaining 7384 / 3600 = 2 hours, so "1d02h". A negative age, from a time in the future, falls
// into the first branch and prints as, say, "-5s".
std::string ageText(std::chrono::seconds age) {
  long long s = age.count();
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  } else if (s < 86400) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", s / 3600, s % 3600 / 60);
  } else {
    std::snprintf(text, sizeof text, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
  }
  return text;
}

std::string jsonString(std::string_view text) {
  std::string out;
  // Decoding comes first so that the writer only meets valid UTF-8, whatever bytes a file or
  // program supplied.
  json::writeString(decodeUtf8Lossy(text), out);
  return out;
}

// The limit is tested against the output before each character, so the result may exceed it by one
// escape or character, plus the closing note. With limit 3, "a", a tab and "bcd" give a\t and then
// "... (3 bytes more)".
std::string lineText(std::string_view text, std::size_t limit) {
  const std::string decoded = decodeUtf8Lossy(text);
  std::string out;
  std::size_t i = 0;
  for (; i < decoded.size() && out.size() < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(decoded[i]);
    // C1 controls (U+0080 to U+009F) act on a terminal as the C0 ones do.
    const bool c1 = c == 0xC2 && i + 1 < decoded.size() && static_cast<unsigned char>(decoded[i + 1]) < 0xA0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || c1) {
      char escaped[8];
      if (c1) {
        std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(decoded[++i]));
      } else {
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      }
      out += escaped;
    } else {
      // A character's continuation bytes go with it, so that a cut never splits one.
      std::size_t end = i + 1;
      while (end < decoded.size() && (static_cast<unsigned char>(decoded[end]) & 0xC0) == 0x80) ++end;
      out.append(decoded, i, end - i);
      // Stops on the last byte copied, because the loop's own increment then moves to the next
      // character.
      i = end - 1;
    }
  }
  // Counts bytes of the decoded text, where each U+FFFD takes three, so the number can differ from
  // the bytes left in the input.
  if (i < decoded.size()) out += "... (" + std::to_string(decoded.size() - i) + " bytes more)";
  return out;
}

namespace {

// JSON text without the white space between its tokens; text must be valid JSON.
std::string withoutWhiteSpaceBetweenTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string. Reading one further stays in range because valid JSON never ends on a
      // backslash.
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
      inString = c == '"';
    }
  }
  return out;
}

}  // namespace

// The parse result is only tested, not written out again, which is how member order and number
// spellings survive. Spaces and tabs between tokens stay too, unless the text holds a line break;
// then all white space between tokens goes.
std::string jsonMessage(std::string_view bytes) {
  // The parser only vouches for the text: it is one complete JSON value, UTF-8 and no
  // more deeply nested than a reader copes with, so it can stand inside the output as is.
  if (!json::parse(bytes)) return jsonString(bytes);
  // The reader passes over a leading UTF-8 byte order mark, which inside a line of JSON
  // output would make it invalid: the mark is how the text was encoded, not the message.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  // A raw line break can only stand between tokens (a string holds it escaped); taking
  // out that white space keeps one event to a line.
  if (bytes.find_first_of("\n\r") == std::string_view::npos) return std::string(bytes);
  return withoutWhiteSpaceBetweenTokens(bytes);
}

std::string rfc3339Utc(std::int64_t nanoseconds) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970: -1 ns becomes -1 ms, which prints as
  // 1969-12-31T23:59:59.999Z. The same rounding to days keeps the time of day below from being
  // negative.
  const sys_time<milliseconds> ms = floor<milliseconds>(sys_time<duration<std::int64_t, std::nano>>(
      duration<std::int64_t, std::nano>(nanoseconds)));
  const sys_days day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(ms - day);
  // A 64-bit count of nanoseconds reaches only from 1677 to 2262, so the year has four digits and
  // the text is 24 characters long.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld.%03lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return text;
}

// Neither json nor a repeated name is checked. json must not be a view into this object's own
// text, which is changed and may move before json is appended.
JsonObject& JsonObject::raw(std::string_view name, std::string_view json) {
  const std::string quotedName = jsonString(name);
  // The 2 is for a comma and the colon; the closing brace is already counted in the present size.
  // Reserving first means a large message causes at most one reallocation.
  text_.reserve(text_.size() + quotedName.size() + json.size() + 2);
  text_.pop_back();  // the closing brace, put back below
  // Only the opening brace is left when there is no member yet, so the first one gets no comma.
  if (text_.size() > 1) text_ += ',';
  text_ += quotedName;
  text_ += ':';
  text_ += json;
  text_ += '}';
  return *this;
}

JsonObject& JsonObject::string(std::string_view name, std::string_view value) {
  return raw(name, jsonString(value));
}

JsonObject& JsonObject::number(std::string_view name, long long value) { return raw(name, std::to_string(value)); }

JsonObject& JsonObject::boolean(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }

// The values are inserted unquoted and unchecked, so plain strings must pass through jsonString
// first. An empty vector gives "[]".
std::string jsonArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (const std::string& value : values) {
    if (out.size() > 1) out += ',';
    out += value;
  }
  return out + "]";
}

JsonObject hostJson(const HostFile& host) {
  // Division truncates towards zero, so a negative time with a remainder needs one less: -1 ns
  // gives 0 - 1 = -1 ms. That matches the rounding in rfc3339Utc, so both members name the same
  // millisecond.
  const std::int64_t ms = host.modified / 1'000'000 - (host.modified % 1'000'000 < 0 ? 1 : 0);
  // "live" has three values: cannotTell is tested before running, so an undecided host is null
  // whatever running says. The chain yields a reference to a temporary, which the return copies,
  // so the caller owns the object and can add members.
  return JsonObject()
      .string("browser", host.name.browser)
      .number("pid", host.name.pid)
      .raw("live", host.cannotTell ? "null" : host.running ? "true" : "false")
      .string("stateFile", host.path)
      .string("lastMessageAt", rfc3339Utc(host.modified))
      .number("lastMessageMs", ms)
      .boolean("tooLarge", host.tooLarge);
}

}  // namespace tabbridge::ctl
