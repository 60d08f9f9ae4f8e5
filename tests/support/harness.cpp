/*
 * Runs programs for the process tests and gives them folders, files and byte streams to work on. A
 * PeerRun forks the program with a filtered environment, and two threads collect its output:
 * lines_ and errors_ are shared under mutex_, and changed_ wakes those who wait for a pid, a frame
 * or a new line. finish() reaps the program and joins both threads, so the output is complete only
 * after it. Stream bodies are built from a sequence number and a length, which lets a reader
 * rebuild a body and tell a whole one from a torn one. The remaining helpers poll /proc or switch
 * to an ordinary account where root would bypass permissions.
 */
#include "tests/support/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "channel/frame.h"
#include "platform/file_reads.h"
#include "tools/peer/frame_line.h"

extern char** environ;

namespace tabbridge::testing {

namespace fs = std::filesystem;

std::string hostBinary() { return TAB_BRIDGE_HOST_BINARY; }
std::string peerBinary() { return TAB_BRIDGE_PEER_BINARY; }

// An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so it needs a
// writable buffer with its own terminating zero.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tab-bridge-test.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolved, so that paths compare equal to what the host computes.
  path_ = fs::canonical(buffer.data()).native();
}

// Uses the error_code overloads throughout, because an exception leaving a destructor would end
// the test program.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests make folders read-only on purpose; give them back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the increment that descends into the folder, so a folder without read permission
    // is opened up in time. Links are left out because chmod follows them and would change a
    // folder outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

// The host names its browser after the path of its parent program, so a copy of the peer at a
// browser's path stands for that browser. Returns the full path to start.
std::string installPeer(const std::string& dir, const std::string& relative) {
  fs::path target = fs::path(dir) / relative;
  fs::create_directories(target.parent_path());
  fs::copy_file(peerBinary(), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  return target.native();
}

std::optional<std::string> readFile(const std::string& path) {
  // The host's own reader: plain reads, so a /proc file of a process that has just
  // ended fails (ESRCH) as absent instead of throwing as a stream would.
  return readWholeFile(path);
}

// Truncates and writes in place, so a reader running at the same time can see an empty or partial
// file. Use replaceFile for paths that a running host reads.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The temporary file lies in the same folder, so the rename stays on one file system and is
// atomic: a reader gets the old content or the new, never a part. The fixed suffix allows one
// writer per path at a time.
void replaceFile(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".writing";
  writeFile(temp, bytes);
  fs::rename(temp, path);
}

// A folder that is missing or cannot be read gives an empty list. Sorted because the order of a
// directory listing is unspecified and callers compare whole lists.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes lastName first, then adds 000.json, 001.json and so on until the folder's own listing
// ends with another name. Returns false if 200 files did not achieve that. lastName must not be
// one of the numbered names, or it would be overwritten.
bool writeFilesListedOutOfOrder(const std::string& folder, const std::string& lastName, const std::string& lastBytes,
                                const std::string& otherBytes) {
  fs::create_directories(folder);
  writeFile(folder + "/" + lastName, lastBytes);
  for (int n = 0; n < 200; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.json", n);
    writeFile(folder + "/" + name, otherBytes);
    std::string listedLast;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      listedLast = it->path().filename().native();
    }
    if (!ec && listedLast != lastName) return true;
  }
  return false;
}

// Reads "frame <ms> <length> <escaped body>" and gives nothing for any other line. In "frame 12 2
// hi" the position after the length is 10, so the body starts at 11.
std::optional<Frame> parseFrameLine(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  Frame frame;
  std::size_t length = 0;
  if (!(in >> word) || word != "frame" || !(in >> frame.ms >> length)) return std::nullopt;
  // When the line ends right after the length, the stream is at its end and tellg gives -1. Cast
  // to size_t that is larger than any line, so the body is taken as empty.
  std::size_t start = static_cast<std::size_t>(in.tellg());
  const std::optional<std::string> body =
      unescapeFrameBody(start < line.size() ? std::string_view(line).substr(start + 1) : std::string_view());
  if (!body) return std::nullopt;
  frame.body = *body;
  // The length counts the unescaped bytes, so a line that was cut short is rejected here.
  if (frame.body.size() != length) return std::nullopt;
  return frame;
}

// Nothing means that the tests do not run as root, and permissions already apply to them. Without
// an account named nobody, 65534 serves as user and group.
std::optional<Account> ordinaryAccountForRoot() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return Account{65534, 65534};
  return Account{nobody->pw_uid, nobody->pw_gid};
}

// lchown changes a link itself and not its target, so nothing outside the folder changes hands.
// Any entry that fails throws.
void giveTo(const std::string& folder, const Account& account) {
  std::error_code ec;
  if (lchown(folder.c_str(), account.uid, account.gid) != 0) throw std::runtime_error("cannot give away " + folder);
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (lchown(it->path().c_str(), account.uid, account.gid) != 0) {
      throw std::runtime_error("cannot give away " + it->path().native());
    }
  }
  if (ec) throw std::runtime_error("cannot list " + folder + ": " + ec.message());
}

namespace {

// In a child process: the account's identity and nothing of root's.
bool become(const Account& account) {
  // The order matters: once setuid has given up root, the groups could no longer be changed. On
  // false the process may be half changed and must not go on with its work.
  return setgroups(0, nullptr) == 0 && setgid(account.gid) == 0 && setuid(account.uid) == 0;
}

}  // namespace

// Runs check as an ordinary user and returns its text. Without root it is a plain call; as root it
// runs in a forked child, so changes it makes to variables are lost and only the string comes
// back, through a pipe.
std::string asOrdinaryUser(const std::string& folder, const std::function<std::string()>& check) {
  const std::optional<Account> account = ordinaryAccountForRoot();
  if (!account) return check();
  giveTo(folder, *account);
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    close(answer[0]);
    const std::string result = become(*account) ? check() : "cannot become the ordinary user";
    std::size_t at = 0;
    // A write to a pipe may take only part of the bytes, so the rest is offered again.
    while (at < result.size()) {
      const ssize_t n = write(answer[1], result.data() + at, result.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    // Leaves without the destructors and exit handlers of the test process it was copied from,
    // which would remove that process's temporary folders.
    _exit(0);
  }
  // While this copy of the write end is open, the read below would never see the end.
  close(answer[1]);
  std::string result;
  char chunk[4096];
  ssize_t n;
  // Reads to the end before waiting for the child: an answer larger than the pipe holds would
  // otherwise block both.
  while ((n = read(answer[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.append(chunk, static_cast<std::size_t>(n));
  }
  close(answer[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (the check's process ended abnormally)";
  return result;
}

PeerRun::PeerRun(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd,
                 const std::optional<Account>& account) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Settings of whoever runs the tests must not reach the program; it gets these only from env.
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("ZT_", 0) == 0) continue;
    // They move the browsers' folders out of the test's HOME, in register and doctor too.
    if (entry.rfind("XDG_CONFIG_HOME=", 0) == 0 || entry.rfind("CHROME_CONFIG_HOME=", 0) == 0) continue;
    if (env.count(entry.substr(0, entry.find('=')))) continue;  // given in env instead
    environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
  // hold the pipes open. The copies that dup2 makes in the child do not have the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argvStrings = {program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  // These pointers refer into argvStrings and environment, so neither may change before execve.
  // They are built before the fork because reader threads of other runs may exist, and a child
  // forked from a threaded process should not allocate.
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // The identity changes first, so the account itself must be able to enter cwd. Status 126
    // means that the preparation failed, 127 that the program could not be started; finish()
    // returns either.
    if (account && !become(*account)) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // A chunk may end inside a line, and partial keeps the rest: "pid 12\nfra" adds "pid 12" and
  // leaves "fra" for the next read. Text after the last newline is not added to lines_.
  outReader_ = std::thread([this, fd = out[0]] {
    std::string partial;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      partial.append(chunk, static_cast<std::size_t>(n));
      std::size_t newline;
      std::lock_guard<std::mutex> lock(mutex_);
      while ((newline = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, newline));
        partial.erase(0, newline + 1);
      }
      changed_.notify_all();
    }
    close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outputEnded_ = true;
    }
    changed_.notify_all();
    // The last use of this object by the thread; the destructor relies on it when it counts
    // finished readers.
    ++readersDone_;
  });
  errReader_ = std::thread([this, fd = err[0]] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    ++readersDone_;
  });
}

PeerRun::~PeerRun() {
  // A negative status_ means finish() has not reaped the program, so it is killed and reaped here.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The readers use this object: join them once the pipes have ended, which is at once
  // for a program killed above. A host may outlive a killed peer and hold the pipes
  // open, so the wait is bounded, and a reader still blocked then is left detached.
  for (int i = 0; i < 1000 && readersDone_ < 2; ++i) std::this_thread::sleep_for(2ms);
  if (readersDone_ == 2) {
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  if (outReader_.joinable()) outReader_.detach();
  if (errReader_.joinable()) errReader_.detach();
}

// ready runs with mutex_ held, so it must read lines_ directly; calling lines() there would
// deadlock. The end of the output does not cut the wait short.
bool PeerRun::waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, ready);
}

// Returns -1 if no "pid " line comes in time. Once the line is there, later calls return at once.
int PeerRun::hostPid(std::chrono::milliseconds timeout) {
  int pid = -1;
  waitFor(
      [&] {
        for (const auto& line : lines_) {
          if (line.rfind("pid ", 0) == 0) {
            pid = std::stoi(line.substr(4));
            return true;
          }
        }
        return false;
      },
      timeout);
  return pid;
}

// n counts from the program's start, not from this call: after two frames, waiting for one more
// takes 3. Lines are counted by their first word, while frames() leaves out those that do not
// parse.
bool PeerRun::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        std::size_t count = 0;
        for (const auto& line : lines_) count += line.rfind("frame ", 0) == 0;
        return count >= n;
      },
      timeout);
}

std::vector<Frame> PeerRun::frames() {
  std::vector<Frame> result;
  for (const auto& line : lines()) {
    if (auto frame = parseFrameLine(line)) result.push_back(*frame);
  }
  return result;
}

std::vector<std::string> PeerRun::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// from is the number of lines already taken: with 5 lines and from 3 the last two come back. ended
// is set only when nothing is left to take, so a caller that loops until then misses no line.
std::vector<std::string> PeerRun::linesAfter(std::size_t from, std::chrono::milliseconds timeout, bool* ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return lines_.size() > from || outputEnded_; });
  if (ended) *ended = outputEnded_ && lines_.size() <= from;
  if (lines_.size() <= from) return {};
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
}

// Returns the exit status, or 128 plus the signal number, so a program killed at the timeout gives
// 137. Later calls return the saved result.
int PeerRun::finish(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  status_ = status;
  // A reader ends when the last holder of its pipe closes it, which may be a process that outlives
  // the program.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string PeerRun::hostEnd() {
  for (const auto& line : lines()) {
    if (line.rfind("exit ", 0) == 0 || line.rfind("signal ", 0) == 0) return line;
  }
  return "";
}

std::string PeerRun::errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// The header takes 15 bytes and is never cut, even for a smaller len. checkedBody(3, 20) is
// "000003 0000020 " and five times 'd'.
std::string checkedBody(unsigned seq, std::size_t len) {
  char header[32];
  int n = std::snprintf(header, sizeof header, "%06u %07zu ", seq, len);
  std::string body(header, static_cast<std::size_t>(n));
  body.resize(std::max(len, body.size()), static_cast<char>('a' + seq % 26));
  return body;
}

// Rebuilds the body from its own header and compares all of it, so a cut body or a mixture of two
// fails.
bool isCheckedBody(const std::string& body, unsigned count) {
  unsigned seq = 0;
  std::size_t len = 0;
  if (std::sscanf(body.c_str(), "%06u %07zu ", &seq, &len) != 2 || seq >= count) return false;
  return body == checkedBody(seq, len);
}

// Lengths range from 16 to 40015 and jump from one body to the next: 16 for 0, 7935 for 1, 15854
// for 2.
std::string streamBody(unsigned seq) { return checkedBody(seq, 16 + (seq * 7919u) % 40000); }

std::string checkedStream(unsigned count) { return framedStream(count, streamBody); }

std::string lengthField(std::uint32_t length) {
  const auto field = encodeFrameLength(length);
  // The field can contain zero bytes, so its size is passed instead of relying on a terminator.
  return std::string(field.data(), field.size());
}

std::string frameOf(const std::string& body) { return lengthField(static_cast<std::uint32_t>(body.size())) + body; }

std::string framedStream(unsigned count, const std::function<std::string(unsigned)>& body) {
  std::string stream;
  for (unsigned seq = 0; seq < count; ++seq) stream += frameOf(body(seq));
  return stream;
}

// Checks at least once, even with a timeout of zero.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> statFields(const std::string& statPath) {
  std::vector<std::string> fields;
  std::optional<std::string> stat = readFile(statPath);
  // The command name may hold spaces and parentheses: the fields begin after the last ')'.
  std::size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return fields;
  // The first field is then the state letter and the second the parent's pid: "812 (a (b) c) S 1"
  // gives "S" and "1".
  std::istringstream rest(stat->substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::vector<std::string> statFields(int pid) { return statFields("/proc/" + std::to_string(pid) + "/stat"); }

// Signal 0 only asks whether the pid exists. A process that has ended but is not yet reaped still
// has one, so state Z counts as not alive.
bool processAlive(int pid) {
  if (kill(pid, 0) != 0) return false;
  std::vector<std::string> fields = statFields(pid);
  return !fields.empty() && fields[0] != "Z";
}

// rchar counts the bytes that read calls returned, also those from the page cache. Returns -1 when
// the process is gone or its file cannot be read.
long long bytesRead(int pid) {
  std::istringstream io(readFile("/proc/" + std::to_string(pid) + "/io").value_or(""));
  std::string name;
  long long value = -1;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

}  // namespace tabbridge::testing
