// Running one action over many files on a pool of worker threads, with each
// file's report printed in input order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "report.h"

namespace qcli {

struct RunOptions {
    bool verbose = false;
    bool quiet = false;  // no notes or hints, only failures
    unsigned jobs = 1;
};

// Runs task(0) … task(count - 1) on `jobs` threads and prints each report in
// index order as soon as all before it are printed. A batch that takes longer
// than about a second shows a progress line when stderr is a terminal.
// Returns the number of failed tasks.
// `order`, when given, is the order in which the tasks are begun (a
// permutation of 0 … count - 1); reports are still printed in index order.
size_t runBatch(size_t count, const std::function<Report(size_t)>& task,
                const RunOptions& options, Reporter& reporter,
                const std::vector<size_t>* order = nullptr);

// The same for files done in groups, so that they can share work such as
// their syncs: files first … first + group - 1 are one task,
// task(first, n, next), which asks next() before it begins each file and
// stops when it says no, and gives the reports of the files it began, in
// order. `order` is then the order in which the groups are begun. Returns
// the number of failed files and files not begun.
using GroupTask = std::function<std::vector<Report>(size_t first, size_t n, const std::function<bool()>& next)>;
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

}  // namespace qcli
