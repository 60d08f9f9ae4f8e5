#pragma once

// This process's own descriptors.
namespace tabbridge {

// Whether this process could open count more descriptors now (it opens and closes
// them): false when it is at its limit (ulimit -n) or the system's, with errno telling
// which (EMFILE, ENFILE).
bool descriptorsToSpare(int count);

}  // namespace tabbridge
