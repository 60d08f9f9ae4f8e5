#include "tools/ctl/host_probe.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "tests/support/harness.h"

namespace tabbridge::ctl {
namespace {

namespace fs = std::filesystem;
using tabbridge::testing::asOrdinaryUser;
using tabbridge::testing::hostBinary;
using tabbridge::testing::TempDir;
using tabbridge::testing::writeFile;

std::string outcomeName(HostProbe::Outcome o) {
  using O = HostProbe::Outcome;
  const std::pair<O, const char*> names[] = {
      {O::Host, "Host"},           {O::Missing, "Missing"},         {O::FolderNotSearchable, "FolderNotSearchable"},
      {O::NotRegularFile, "NotRegularFile"}, {O::NoexecMount, "NoexecMount"}, {O::NotExecutable, "NotExecutable"},
      {O::CannotStart, "CannotStart"}, {O::NoAnswer, "NoAnswer"},     {O::CannotEnd, "CannotEnd"},
      {O::NotHost, "NotHost"}};
  for (const auto& [outcome, name] : names) {
    if (outcome == o) return name;
  }
  return "outcome " + std::to_string(static_cast<int>(o));
}

// "Outcome where" of the probe, for one comparison that shows both.
std::string probed(const std::string& path) {
  forgetHostProbes();
  const HostProbe& p = probeHost(path);
  return outcomeName(p.outcome) + " " + p.where;
}

// Each step of a start names itself, in the kernel's order: an executable copy of the
// host in a folder this user may not search is FolderNotSearchable, not Missing.
TEST(HostProbe, TheFirstStepThatFailsIsNamedWithItsFolder) {
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  const std::string host = tmp / "bin/tab-bridge";
  fs::create_directories(tmp / "bin");
  fs::copy_file(hostBinary(), host);
  chmod(host.c_str(), 0755);
  const std::string plain = tmp / "bin/plain";
  fs::copy_file(hostBinary(), plain);
  chmod(plain.c_str(), 0644);
  const std::string other = tmp / "bin/other";
  writeFile(other, "#!/bin/sh\necho 'other 1.0'\n");
  chmod(other.c_str(), 0755);
  fs::create_symlink(tmp / "missing", tmp / "bin/dangling");

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {host, "Host "},
      {tmp / "bin/none", "Missing "},
      {tmp / "bin/dangling", "Missing "},
      {tmp / "nofolder/tab-bridge", "Missing "},
      {tmp / "bin", "NotRegularFile "},
      {plain, "NotExecutable "},
      {other, "NotHost "},
  };
  for (const Case& c : cases) EXPECT_EQ(probed(c.path), c.expected) << c.path;

  // As an ordinary user (root searches every folder): a folder without search permission
  // on the way, the host in it executable.
  const std::string locked = tmp / "locked";
  fs::create_directories(locked);
  fs::copy_file(hostBinary(), locked + "/tab-bridge");
  chmod((locked + "/tab-bridge").c_str(), 0755);
  chmod(locked.c_str(), 0600);
  fs::create_directories(tmp / "open");
  EXPECT_EQ(asOrdinaryUser(tmp / "open", [&] { return probed(locked + "/tab-bridge"); }),
            "FolderNotSearchable " + locked);
  chmod(locked.c_str(), 0700);
}

// What the probe says in a mount namespace of its own where a tmpfs mounted noexec
// holds an executable copy of the host; "" and why when no such mount can be made.
struct NoexecAnswer {
  std::string probed;
  std::string found;
  std::string skipped;
};

NoexecAnswer probeOnNoexecMount(const std::string& folder) {
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return {"", "", "no pipe"};
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    std::string result;
    if (unshare(CLONE_NEWNS) != 0) {
      result = std::string("skip:a mount namespace cannot be made: ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("tmpfs", folder.c_str(), "tmpfs", MS_NOEXEC, "mode=0755") != 0) {
      result = std::string("skip:a tmpfs cannot be mounted noexec: ") + std::strerror(errno);
    } else {
      std::error_code ec;
      fs::copy_file(hostBinary(), folder + "/tab-bridge", ec);
      chmod((folder + "/tab-bridge").c_str(), 0755);
      result = probed(folder + "/tab-bridge") + "\n" + probeHost(folder + "/tab-bridge").found;
    }
    (void)!write(answer[1], result.data(), result.size());
    _exit(0);
  }
  close(answer[1]);
  std::string result;
  char chunk[4096];
  for (ssize_t n; (n = read(answer[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(chunk, static_cast<std::size_t>(n));
  }
  close(answer[0]);
  waitpid(child, nullptr, 0);
  if (result.rfind("skip:", 0) == 0) return {"", "", result.substr(5)};
  const std::size_t line = result.find('\n');
  return {result.substr(0, line), line == std::string::npos ? "" : result.substr(line + 1), ""};
}

TEST(HostProbe, AHostOnANoexecMountIsNamedSoNotAsNotExecutable) {
  TempDir tmp;
  const std::string folder = tmp / "noexec";
  fs::create_directories(folder);
  const NoexecAnswer a = probeOnNoexecMount(folder);
  if (!a.skipped.empty()) GTEST_SKIP() << a.skipped;
  EXPECT_EQ(a.probed, "NoexecMount " + folder);
  EXPECT_NE(a.found.find("mounted noexec at \"" + folder + "\""), std::string::npos) << a.found;
}

}  // namespace
}  // namespace tabbridge::ctl
