#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/own_processes.h"
#include "tools/ctl/browser_table.h"

// The browsers this user runs now, and the profiles and folders each was started with:
// what doctor adds to the places it checks, a profile that no list names among them.
namespace tabbridge::ctl {

struct RunningBrowser {
  int pid = 0;
  std::string browser;     // the table row's name
  std::string executable;  // the program it runs (/proc/PID/exe), else its argv[0]
  // Chromium family: --user-data-dir=DIR, made absolute against its working folder.
  std::optional<std::string> userDataDir;
  std::optional<std::string> profileDirectory;  // Chromium family: --profile-directory=NAME
  // Firefox family: -profile DIR, made absolute against its working folder.
  std::optional<std::string> firefoxProfile;
  std::optional<std::string> firefoxProfileName;  // Firefox family: -P NAME, a profile profiles.ini names
  bool headless = false;  // --headless (any value); Firefox also MOZ_HEADLESS
  FolderEnvironment env;  // the process's HOME, XDG_CONFIG_HOME and CHROME_CONFIG_HOME
};

// The browsers among this user's processes, each counted once: its main process, not
// the helpers it starts (with --type= or -contentproc, or any process whose parent runs
// the same program, as Firefox's early fork does). Empty when /proc cannot be read.
std::vector<RunningBrowser> runningBrowsers(const std::vector<Browser>& table);

// Those of them that run with this HOME (the same folder, however spelt): the browsers of
// one set-up, not those another session of the user (or a test beside this one) started
// with a HOME of its own.
std::vector<RunningBrowser> runningBrowsers(const std::vector<Browser>& table, const std::string& home);

// The variables of a process that runningBrowser reads.
std::vector<std::string> runningBrowserVariables();

// The browser one process is, or absent when it is none of the table's or only one of
// a browser's helpers. home: the HOME it has when it has none (the user database's).
std::optional<RunningBrowser> runningBrowser(const std::vector<Browser>& table, const ProcessView& process,
                                             const std::string& home);

}  // namespace tabbridge::ctl
