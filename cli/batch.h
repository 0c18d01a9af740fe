// Running one action over many files: gathering the inputs, the worker pool,
// and the ordered report on stdout and stderr.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Gathering.h"
#include "Platform.h"

namespace qcli {

constexpr const char* kProgram = "quorvane-cli";

// What one file's action has to say. Printed in input order, whatever the
// order in which the workers finish.
struct Outcome {
    bool failed = false;
    std::string out;   // stdout, as is
    std::string err;   // stderr, always: failures, and skips the user must hear of
    std::string note;  // stderr, only with -v
};

// "quorvane-cli: NAME: TEXT\n", the one shape of every message about a file.
std::string message(const std::string& name, const std::string& text);

struct RunOptions {
    bool verbose = false;
    bool quiet = false;  // no notes or hints, only failures
    unsigned jobs = 1;
};

// Prints outcomes, keeping a progress line on a terminal out of their way.
class Reporter {
public:
    explicit Reporter(bool verbose);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    void print(const Outcome& outcome);
    void progress(size_t done, size_t total, size_t failed);
    void endProgress();

private:
    void clearLine();
    bool verbose;
    platform::Terminal terminal;
    bool showing = false;
    size_t shown = 0;  // the progress line's width, where it must be blanked
};

// Why the first write to standard output that failed failed; 0 while none has.
int standardOutputError();

// Runs task(0) … task(count - 1) on `jobs` threads and prints each outcome in
// index order as soon as all before it are printed. A batch that takes longer
// than about a second shows a progress line when stderr is a terminal.
// Returns the number of failed tasks.
// `order`, when given, is the order in which the tasks are begun (a
// permutation of 0 … count - 1); outcomes are still printed in index order.
size_t runBatch(size_t count, const std::function<Outcome(size_t)>& task,
                const RunOptions& options, Reporter& reporter,
                const std::vector<size_t>* order = nullptr);

// The same for files done in groups, so that they can share work such as
// their syncs: files first … first + group - 1 are one task,
// task(first, n, next), which asks next() before it begins each file and
// stops when it says no, and gives the outcomes of the files it began, in
// order. `order` is then the order in which the groups are begun. Returns
// the number of failed files and files not begun.
using GroupTask = std::function<std::vector<Outcome>(size_t first, size_t n, const std::function<bool()>& next)>;
size_t runGroups(size_t count, size_t group, const GroupTask& task, const RunOptions& options,
                 Reporter& reporter, const std::vector<size_t>* order = nullptr);

// How many files a group holds for `count` files on `jobs` threads: enough
// groups to keep every thread busy to the end, at most `largest` files each.
size_t groupSize(size_t count, unsigned jobs, size_t largest);

// An order that takes one file from each folder in turn: files that share a
// folder share its lock in the kernel, and threads that all create and rename
// in one folder queue up behind it.
std::vector<size_t> acrossFolders(const std::vector<std::string>& paths);

// The signal that stopped the last batch early, or 0. The program should
// end by that signal, so that a calling script stops too.
int interruptingSignal();

// One file named on the command line or found in a walk.
struct Input {
    std::string path;
    bool exists = false;  // it could be looked at
    platform::FileId id;
};

struct Gathered {
    std::vector<Input> files;
    std::vector<Outcome> problems;  // directories without -r, unreadable folders, repeats
    quorvane::WalkedFolders folders;  // where the files found by -r were found
};

// Expands the command line into files. Directories are walked with
// `recursive` (sorted by name, symbolic links inside not followed, and a
// NAME.sav beside NAME left out as NAME's work file); without it a directory
// is a failure. Names of one file, also through links, are kept once, first
// come first kept; each later name gets a line in `problems`, not a failure.
// Missing names are kept: the action reports them.
Gathered gatherInputs(const std::vector<std::string>& args, bool recursive);

}  // namespace qcli
