// What a front end needs of the process it runs in and of its terminal,
// handed on from the file-system seam so that a front end asks the layer
// alone.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quorvane {

// First thing in every front end, before any other thread or file: each
// closed standard descriptor is opened on the null device.
void holdStandardDescriptors();

// A write past a file-size limit fails and is told, instead of ending the
// program: see platform::failWritesPastSizeLimit.
void failWritesPastSizeLimit();

// Readies the process for handling many files (standard descriptors held
// first): see platform::prepareProcess.
void prepareProcess();

// The command line's arguments as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// How many files this process may have open at once.
size_t openFileLimit();

// Whether the file `path` is held in memory (tmpfs), where a sync has
// nothing to write; false when it cannot be opened.
bool fileInMemory(const std::string& path);
// The same for the folder `dir`.
bool folderInMemory(const std::string& dir);

// Whether `c` separates the folders of a path on this platform.
bool isSeparator(char c);

// The folder part of a path, as the platform splits it.
std::string folderOf(const std::string& path);

// What kind of terminal a stream goes to: none (a file, a pipe), one that
// only moves back to the line's start, or one that takes escape sequences.
enum class Terminal { none, plain, escapes };
Terminal terminalOf(FILE* f);

// Runs `work` with the first interrupt (Ctrl-C, and on POSIX SIGTERM and
// SIGHUP) calling `handler` with its signal number instead of ending the
// program; a second one ends it. The handler may run on any thread, and only
// sets what it is given.
void catchingInterrupts(void (*handler)(int), const std::function<void()>& work);

// Ends the program as the interrupt `sig` would have, had nobody caught it.
[[noreturn]] void endByInterrupt(int sig);

}  // namespace quorvane
