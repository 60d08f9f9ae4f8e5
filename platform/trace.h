#pragma once

// An opt-in trace of one host's session, for finding out why a browser says "Native
// host has exited": when TAB_BRIDGE_LOG names a file, each event is appended to it as
// one line. Callers never pass the content of a message or a command. Without the
// variable nothing is opened or written. The trace cannot break the host: a file that
// cannot be opened is no trace, and a line that cannot be written is dropped.
namespace tabbridge {

// Opens the file that TAB_BRIDGE_LOG names, once, at start-up. A file that is our
// standard input or output (the browser's pipes) is no trace.
void openTrace();

bool tracing();

// Appends "<UTC time> tab-bridge[<pid>] <text>\n" in one write, so lines of the two
// threads and of several hosts sharing one file never mix. Long lines are cut.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The symbolic name of an errno value ("EPIPE"), for trace lines.
const char* errnoName(int error);

}  // namespace tabbridge
