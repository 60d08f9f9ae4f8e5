#pragma once

#include <optional>
#include <string>

// Becoming another account for good, as a process that runs as root does before it works
// in folders that account owns.
namespace tabbridge {

struct Account {
  unsigned user = 0;                // user id
  unsigned group = 0;               // primary group id
  std::optional<std::string> name;  // the user name; absent for an id the user database lacks
};

// The account with this user id as the user database has it (its name and primary
// group); absent when the database has no entry for it.
std::optional<Account> accountWithUserId(unsigned user);

// The group id the system gives ids it knows nothing of (the kernel's overflow group,
// "nogroup"): the one group an account without a user name can be given.
unsigned overflowGroupId();

// Whether this process runs with the effective user id of root.
bool runningAsRoot();

// Makes this process the account for good: the supplementary groups of a named account
// (none for an unnamed one), then its real, effective and saved group ids, then its user
// ids. Returns what failed (with the errno text), and also when root's ids could be taken
// back afterwards; nothing once done. A failure part-way leaves the process in a mix
// that must do nothing further but exit.
std::optional<std::string> becomeAccount(const Account& account);

}  // namespace tabbridge
