#pragma once

#include <string_view>

// Which extension ids the browsers accept, as each browser checks them. The host tells a
// launcher's arguments by them; register refuses an id that fails here, and doctor
// reports a manifest that lists one.
namespace tabbridge {

// Chromium's extension id: 32 letters a to p (the first 128 bits of the sha256 of the
// extension's public key, one letter per hex digit, 0 -> a ... f -> p).
bool isChromiumExtensionId(std::string_view id);

// Firefox's add-on id, from its schema (manifest.ExtensionID in the installed Firefox's
// omni.ja, chrome/toolkit/content/extensions/schemas/manifest.json): a GUID in braces,
// {8-4-4-4-12 hex digits}, or ^[a-z0-9-._]*@[a-z0-9-._]+$, both without letter case.
bool isFirefoxAddonId(std::string_view id);

}  // namespace tabbridge
