// The sentences a front end prints about its own steps (taking names from
// standard input, writing standard output, running a batch), made here so
// that every front end says a thing in the same words as the layer does.
// Each is the part after "NAME: " unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// The page's line of an outcome of the file `name`: its sentence as the
// command line prints it (printable), or, where the layer ran out of memory,
// that the browser cannot hold the file.
std::string pageSentence(const std::string& name, const Outcome& outcome);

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
// of which `read` could be read, `containers` start like a container and
// `empty` hold no bytes: reading when every one is a container, writing when
// none is, and neither while a file could not be read or is empty (neither
// conversion takes it). `sentence` says so, or is "" for neither.
struct Meant {
    bool read = false;
    bool write = false;
    std::string sentence;
};
Meant meantConversion(size_t chosen, size_t read, size_t containers, size_t empty);

// ---- the page's own steps: choosing files, the extension, the downloads ----

// The line under the chooser: "No files chosen yet.", or how many files are
// chosen with the first three of `paths` (the first ones of the choice).
std::string chosenLine(size_t count, const std::vector<std::string>& paths);
// The heading of the whole list of a choice: "All 12 files chosen".
std::string allChosenHeading(size_t count);
// A drop that changed nothing: it held no files (`why` ""), or the browser
// could not read it as `why` says.
std::string dropNote(const std::string& why);
// Files of a drop that the browser could not read, `count` of them, the
// first three of `paths` named: the rest of the drop is chosen without them.
std::string dropUnreadNote(size_t count, const std::vector<std::string>& paths);
// Files added under paths already chosen, `count` of them, the first three of
// `paths` named: each takes the place of the earlier file of its path.
std::string replacedNote(size_t count, const std::vector<std::string>& paths);
// A drop or a paste while a run goes on: the choice stays until it ends.
std::string busyNote();
// The line before the first run of a choice.
std::string nothingConvertedYet();
// How far a run of `files` files is: `done` of them, and the one being
// converted ("" when none is); `cancelling` once a Cancel was asked for.
std::string progressLine(size_t done, size_t files, const std::string& current, bool cancelling);
// The same, short, for the progress bar itself: "3 of 10".
std::string progressValue(size_t done, size_t files);
// Why the extension a read's outputs are to take is refused, or "" for one
// that is a few letters, digits, "_" or "-" after an optional dot. Stricter
// than a name's rule: a person types it, and a slip should not name files.
std::string extensionProblem(const std::string& ext);
// A size as a person reads it: "702 bytes", "1.5 MB" (powers of ten).
std::string sizeText(uint64_t bytes);
// The label of a download of `count` results of a write (Retron 5 files) or
// a read (saves) under `name`, one file or a zip of them, with its size:
// "Download Zelda.srm (Retron 5 file, 702 bytes)".
std::string downloadLabel(const std::string& name, bool write, size_t count, uint64_t bytes);
// Results that one zip cannot hold.
std::string zipTooLarge();
// A download larger than `largest`, the most a browser can be relied on to
// save; `several` when the results can also be saved one by one.
std::string downloadTooLarge(uint64_t bytes, uint64_t largest, bool several);

// What a page's run does to each file, and the mark each of its lines starts
// with beside its colour, so that no line is told by its colour alone:
// "\u2713 written", "\u2013 left as it is", "\u2717 not a container", ...
enum class Operation { write, read, headers };
std::string lineMark(Operation op, const Outcome& outcome);
// The same for a file that failed before the layer saw it (the browser could
// not hand it over, or hold it, or its output would hide another's), for one
// a walk left out, and for a note under a line.
std::string failedMark();
std::string leftMark();
std::string noteMark();

}  // namespace quorvane
