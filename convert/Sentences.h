// The sentences a front end prints about its own steps (taking names from
// standard input, writing standard output, running a batch), made here so
// that every front end says a thing in the same words as the layer does.
// Each is the part after "NAME: " unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Conversion.h"

namespace quorvane {

// The words of a codec status code, as `info --json` gives them.
std::string statusMessage(int32_t status);

// Whether an inspected container keeps its payload compressed.
bool payloadCompressed(const Inspection& in);

// A file operation the system refused with `error`: "file operation failed (…)".
std::string fileFailure(int error);
// Out of memory, for a whole step that could not be done.
std::string outOfMemory();
// Input that could not be read, as `why` says ("cannot be read (…)").
std::string cannotBeRead(const std::string& why);
// The same, for the system's error number.
std::string cannotBeRead(int error);
// Input larger than any container holds.
std::string tooLargeForContainer();
// A whole sentence: standard output did not take what was meant for it.
// Without the error's words when the system gave none (0).
std::string cannotWriteStandardOutput(int error);
// A container's plain bytes were not sent to a terminal.
std::string notToTerminal();
// An output folder's name leads to something else.
std::string notAFolder();
// An output folder could not be made.
std::string cannotBeMade(int error);

// A whole sentence: a file of a batch was given no outcome.
std::string notDone();
// A whole sentence: an interrupt stopped a batch of `total` files with
// `notBegun` of them not begun.
std::string interrupted(size_t notBegun, size_t total);

// The page: a file too large for the browser's memory.
std::string tooLargeForBrowser();

// The line that sums up a front end's run of one conversion over `files`
// files under `title` (the conversion's name): how many were converted,
// left as they were and failed, or, for `headers` (showing them), how many
// are not containers that read; and, when the run ended before its last
// file, why: cancelled, or the converter stopped as `stopped` says.
struct RunCount {
    size_t files = 0;
    size_t converted = 0;
    size_t failed = 0;
    size_t begun = 0;
    bool cancelled = false;
    std::string stopped;  // "" unless the converter stopped
};
std::string runSummary(const std::string& title, bool headers, const RunCount& count);

// Which of the two conversions the first bytes of `chosen` files point to,
// of which `read` could be read and `containers` start like a container:
// reading when every one is a container, writing when none is, and neither
// while a file could not be read. `sentence` says so, or is "" for neither.
struct Meant {
    bool read = false;
    bool write = false;
    std::string sentence;
};
Meant meantConversion(size_t chosen, size_t read, size_t containers);

}  // namespace quorvane
