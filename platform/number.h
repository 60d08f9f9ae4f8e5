#pragma once

namespace tabbridge {

// strtod performed in the POSIX locale, whatever locale the process is in: the decimal
// separator is always a full stop. Sets *end to where the conversion stopped.
double strtodPosix(const char* text, const char** end);

}  // namespace tabbridge
