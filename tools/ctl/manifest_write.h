#pragma once

#include <optional>
#include <string>

// Writing and removing manifests in the browsers' folders, which the user, the browser
// and other programs share, the way the host writes its state files: a temporary file
// created exclusively under a random name, no link followed, then renamed over the
// manifest. Each function gives the reason it failed, with the way forward, or nothing
// when it did what it says.
namespace tabbridge::ctl {

// Writes text as file (mode 0644 by default, as the package's manifests: the browser may
// run as another user; a program, such as a Flatpak's wrapper, 0755) in folder, creating folder and every missing folder above it first. A
// link on the way is followed only to a folder that exists. When the write fails, the
// folders this call created are removed again, and only they.
std::optional<std::string> writeManifest(const std::string& folder, const std::string& file, const std::string& text,
                                         unsigned mode = 0644);

// Removes the manifest file; never the folder it is in, which may be the browser's own
// (Chromium creates NativeMessagingHosts in every new profile) or the user's.
std::optional<std::string> removeManifest(const std::string& file);

// For --dry-run: why writeManifest or removeManifest would fail in folder, as far as it
// can be told without writing (the folder or the one to create it in missing a
// permission, a file or a dangling link in the way).
std::optional<std::string> writeProblem(const std::string& folder);
std::optional<std::string> removeProblem(const std::string& folder);

}  // namespace tabbridge::ctl
