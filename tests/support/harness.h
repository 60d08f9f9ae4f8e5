#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tabbridge::testing {

using namespace std::chrono_literals;

// How long a test waits for a condition before it calls it failed: long enough for a
// sanitizer build on a loaded machine, and only ever spent in full by a failing test.
inline constexpr std::chrono::milliseconds kPatience = 120s;

std::string hostBinary();
std::string peerBinary();

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Copies the peer to <dir>/<relative>, parents created, and returns the full path, so
// that a host started by it sees a parent with that executable path.
std::string installPeer(const std::string& dir, const std::string& relative);

std::optional<std::string> readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Writes by rename, as a careful host application does.
void replaceFile(const std::string& path, const std::string& bytes);
// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);
// Writes lastBytes to folder/lastName, then otherBytes to 000.json, 001.json, ... (lastName
// must sort after those) until the folder, read in its file system's own order, no longer
// lists lastName last: a reader that takes the files in the order listed, not sorted, then
// ends on another file. False when 200 files did not get there.
bool writeFilesListedOutOfOrder(const std::string& folder, const std::string& lastName, const std::string& lastBytes,
                                const std::string& otherBytes);

struct Frame {
  long ms = 0;  // since the peer started the host
  std::string body;
};

// One line of the peer's report, read back: a frame's body with its escapes undone.
std::optional<Frame> parseFrameLine(const std::string& line);

// A user account to run as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Root writes through read-only folders, so a check of what such a folder refuses has to
// run as an ordinary user: "nobody" when the tests run as root (as in CI), none when they
// run as an ordinary user already.
std::optional<Account> ordinaryAccountForRoot();
// Gives the folder and everything in it to the account.
void giveTo(const std::string& folder, const Account& account);
// Runs check as an ordinary user and returns what it returns (by convention, what went
// wrong, empty when nothing did): as root in a child process that has become "nobody",
// after giving it folder; otherwise here.
std::string asOrdinaryUser(const std::string& folder, const std::function<std::string()>& check);

// Runs a program (normally an installed peer) with pipes on its stdout and stderr, in
// an environment that is the test's own without HOME, XDG_CONFIG_HOME, CHROME_CONFIG_HOME
// and every ZT_ variable, plus env (whose entries replace inherited ones of the same
// name), as account when one is given.
// Kills what still runs when it goes out of scope.
class PeerRun {
 public:
  PeerRun(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd = "",
          const std::optional<Account>& account = std::nullopt);
  ~PeerRun();
  PeerRun(const PeerRun&) = delete;
  PeerRun& operator=(const PeerRun&) = delete;

  pid_t pid() const { return pid_; }  // the program's own, not the host's
  // The host's pid from the peer's first report line; -1 if none came in time.
  int hostPid(std::chrono::milliseconds timeout = kPatience);
  // Waits until at least n frames have been reported; false on timeout.
  bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout = kPatience);
  std::vector<Frame> frames();
  std::vector<std::string> lines();
  // The lines from number `from` on, once there is one, the output has ended (then
  // *ended is set, when given, if no line is left) or timeout has passed: a wait for the
  // program's next line that neither polls nor copies what was read before.
  std::vector<std::string> linesAfter(std::size_t from, std::chrono::milliseconds timeout, bool* ended = nullptr);

  // Waits for the peer to end (killing it after timeout) and returns its exit status.
  int finish(std::chrono::milliseconds timeout = kPatience);
  // The host's end as the peer reported it ("exit 0", "signal 9"), after finish().
  std::string hostEnd();
  std::string errors();  // everything written to stderr, by the peer or the host

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;  // the program's standard output has ended
  std::string errors_;
  std::thread outReader_;
  std::thread errReader_;
  std::atomic<int> readersDone_{0};  // how many of the two reader threads have ended

  bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout);
};

// Self-checking message bodies, for readers that must never see a part or a mixture:
// "seq len " and then filler up to len bytes.
std::string checkedBody(unsigned seq, std::size_t len);
// Whether body is one complete checked body with a seq below count.
bool isCheckedBody(const std::string& body, unsigned count);
// The checked body number seq of a stream: sizes vary from 16 bytes to about 40 KB.
std::string streamBody(unsigned seq);
// count stream bodies, framed one after another, as a browser would write them.
std::string checkedStream(unsigned count);

// A frame's length field, and a whole frame, as a browser writes them.
std::string lengthField(std::uint32_t length);
std::string frameOf(const std::string& body);
// The frames of body(0) to body(count - 1), one after another.
std::string framedStream(unsigned count, const std::function<std::string(unsigned)>& body);

// Polls check every few milliseconds until it holds or timeout passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = kPatience);

// The fields of a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file after the
// command name, so that the first is the state letter and the second the parent's pid;
// empty when it cannot be read.
std::vector<std::string> statFields(const std::string& statPath);
std::vector<std::string> statFields(int pid);

// Whether a process with this id exists (and is no zombie of ours).
bool processAlive(int pid);

// How many bytes the process has read so far (rchar of /proc/<pid>/io); -1 when unknown.
// Each tick of the host reads the whole command file, so this counts its ticks.
long long bytesRead(int pid);

}  // namespace tabbridge::testing
