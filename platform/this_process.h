#pragma once

// This process: its descriptors, signals, threads and end.
namespace tabbridge {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so that no file
// opened later takes its number and receives what is meant for the browser.
void openMissingStandardDescriptors();

// This process's id.
int currentProcessId();

// Ends the process at once with status, without running exit handlers or static
// destructors that another thread may still be using.
[[noreturn]] void endProcessNow(int status);

// Makes a write to a closed pipe fail with an error instead of killing the process.
void ignoreBrokenPipe();

// Switches the C library's standard-output stream to unbuffered mode.
void makeStandardOutputUnbuffered();

// Starts body on a new detached thread with a 64 KiB stack; from then on all threads
// allocate from one heap. False when no thread could be started.
bool startDetachedThread(void (*body)());

}  // namespace tabbridge
