#include "batch.h"

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "Conversion.h"
#include "Gathering.h"
#include "Platform.h"

namespace qcli {

std::string message(const std::string& name, const std::string& text) {
    return std::string(kProgram) + ": " + quorvane::printable(name + ": " + text) + "\n";
}

// ---- report ----------------------------------------------------------------

Reporter::Reporter(bool verbose) : verbose(verbose), terminal(platform::terminalOf(stderr)) {}

Reporter::~Reporter() {
    endProgress();
}

void Reporter::clearLine() {
    if (showing) {
        if (terminal == platform::Terminal::escapes)
            std::fputs("\r\033[K", stderr);
        else
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown), "");
        showing = false;
    }
}

namespace {
int outputError = 0;
}

int standardOutputError() {
    return outputError;
}

void Reporter::print(const Outcome& outcome) {
    const bool any = !outcome.out.empty() || !outcome.err.empty() ||
                     (verbose && !outcome.note.empty());
    if (!any)
        return;
    clearLine();
    if (!outcome.out.empty()) {
        // stdout and stderr often share a terminal; keep them in order there
        const bool written = std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout) == outcome.out.size();
        if ((std::fflush(stdout) != 0 || !written) && outputError == 0)
            outputError = errno != 0 ? errno : EIO;
    }
    if (verbose && !outcome.note.empty())
        std::fwrite(outcome.note.data(), 1, outcome.note.size(), stderr);
    if (!outcome.err.empty())
        std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
}

void Reporter::progress(size_t done, size_t total, size_t failed) {
    std::string text = std::to_string(done) + "/" + std::to_string(total) + " done";
    if (failed > 0)
        text += ", " + std::to_string(failed) + " failed";
    // A console without escapes only goes back: a shorter line is padded.
    const size_t width = text.size();
    if (terminal != platform::Terminal::escapes && width < shown)
        text.append(shown - width, ' ');
    std::fprintf(stderr, "\r%s%s", terminal == platform::Terminal::escapes ? "\033[K" : "", text.c_str());
    std::fflush(stderr);
    shown = std::max(shown, width);
    showing = true;
}

void Reporter::endProgress() {
    clearLine();
    std::fflush(stderr);
}

// ---- pool ------------------------------------------------------------------

namespace {

std::chrono::milliseconds progressDelay() {
    // Tests set a shorter delay, so that they need no second-long batch.
    if (const char* ms = std::getenv("QUORVANE_CLI_PROGRESS_AFTER_MS"))
        return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
    return std::chrono::milliseconds(1000);
}

Outcome guarded(const std::function<Outcome(size_t)>& task, size_t index) {
    try {
        return task(index);
    } catch (const std::bad_alloc&) {
        Outcome o;
        o.failed = true;
        o.err = std::string(kProgram) + ": " + retronStatusMessage(RETRON_ERR_MEMORY) + "\n";
        return o;
    } catch (const std::exception& e) {
        Outcome o;
        o.failed = true;
        o.err = std::string(kProgram) + ": " + e.what() + "\n";
        return o;
    }
}

// A group's task, with the same care: whatever it throws fails its first file.
std::vector<Outcome> guardedGroup(const GroupTask& task, size_t first, size_t n,
                                  const std::function<bool()>& next) {
    try {
        return task(first, n, next);
    } catch (const std::bad_alloc&) {
        Outcome o;
        o.failed = true;
        o.err = std::string(kProgram) + ": " + retronStatusMessage(RETRON_ERR_MEMORY) + "\n";
        return std::vector<Outcome>(n, o);
    } catch (const std::exception& e) {
        Outcome o;
        o.failed = true;
        o.err = std::string(kProgram) + ": " + e.what() + "\n";
        return std::vector<Outcome>(n, o);
    }
}

// Set by a signal: no new file is started, the ones under way are finished.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void requestStop(int sig) {
    stopSignal = sig;
}

}  // namespace

int interruptingSignal() {
    return stopSignal;
}


size_t runBatch(size_t count, const std::function<Outcome(size_t)>& task,
                const RunOptions& options, Reporter& reporter,
                const std::vector<size_t>* order) {
    auto one = [&](size_t first, size_t, const std::function<bool()>&) {
        return std::vector<Outcome>{guarded(task, first)};
    };
    return runGroups(count, 1, one, options, reporter, order);
}

size_t groupSize(size_t count, unsigned jobs, size_t largest) {
    // One group a thread where they are small enough: every group costs its
    // syncs, and files of a few sizes even out within a group of many.
    const size_t threads = std::max<size_t>(1, jobs);
    return std::max<size_t>(1, std::min(largest, (count + threads - 1) / threads));
}

size_t runGroups(size_t count, size_t group, const GroupTask& task, const RunOptions& options,
                 Reporter& reporter, const std::vector<size_t>* order) {
    if (count == 0)
        return 0;
    group = std::max<size_t>(1, group);
    const size_t groups = (count + group - 1) / group;

    std::vector<Outcome> results(count);
    std::vector<char> ready(count, 0);
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<size_t> next{0};
    size_t done = 0;
    size_t failed = 0;
    // A group tells its outcomes at its end; the progress line counts its
    // files as they are begun: each begun after the first has its forerunner done.
    std::atomic<size_t> begun{0};
    std::atomic<size_t> running{0};
    const std::function<bool()> beginNext = [&] {
        ++begun;
        return stopSignal == 0;
    };

    // While a batch runs, the first interrupt lets the files under way
    // complete, so that no work file is left half written; a second one kills.
    platform::InterruptCatcher stopper(requestStop);
    // One group, on whichever thread asks; false when none is left to begin.
    auto step = [&] {
        if (stopSignal != 0)
            return false;
        const size_t k = next.fetch_add(1);
        if (k >= groups)
            return false;
        const size_t g = order != nullptr ? (*order)[k] : k;
        const size_t first = g * group;
        const size_t n = std::min(group, count - first);
        ++running;
        std::vector<Outcome> outcomes = guardedGroup(task, first, n, beginNext);
        outcomes.resize(std::min(outcomes.size(), n));
        // Only a stop leaves files of a group without an outcome; anything
        // else that does must not leave the printer waiting for them.
        if (outcomes.size() < n && stopSignal == 0) {
            Outcome notDone;
            notDone.failed = true;
            notDone.err = std::string(kProgram) + ": a file of the batch was not done\n";
            outcomes.resize(n, notDone);
        }
        // A silent success needs no printing: waking the printer for each
        // would cost a thread switch per file. Its timer catches up.
        bool says = false;
        for (const Outcome& o : outcomes)
            says = says || !o.out.empty() || !o.err.empty() || (options.verbose && !o.note.empty());
        bool last;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (size_t j = 0; j < outcomes.size(); ++j) {
                ++done;
                if (outcomes[j].failed)
                    ++failed;
                results[first + j] = std::move(outcomes[j]);
                ready[first + j] = 1;
            }
            last = done == count;
            --running;
        }
        if (says || last)
            changed.notify_one();
        return true;
    };
    auto worker = [&] {
        while (step()) {
        }
    };

    const size_t threads = std::max<size_t>(1, std::min<size_t>(options.jobs, groups));
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (size_t t = 0; t < threads; ++t)
            pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // Out of processes (ulimit -u) or memory for a stack: the threads that
        // did start share the files, and with none this thread does them
        // itself between prints. Stopping here would strand the batch.
    }

    const bool terminal = platform::terminalOf(stderr) != platform::Terminal::none;
    const auto start = std::chrono::steady_clock::now();
    const auto delay = progressDelay();
    auto lastDrawn = start - std::chrono::hours(1);
    size_t printed = 0;
    // Called without the lock.
    auto drawIfDue = [&](size_t doneNow, size_t failedNow) {
        const auto now = std::chrono::steady_clock::now();
        if (terminal && printed < count && now - start >= delay &&
            now - lastDrawn >= std::chrono::milliseconds(100)) {
            reporter.progress(doneNow, count, failedNow);
            lastDrawn = now;
        }
    };
    auto doneSoFar = [&] {
        const size_t ahead = begun > running ? begun - running : 0;
        return std::min(count, std::max(done, ahead));
    };
    std::unique_lock<std::mutex> hold(lock);
    while (printed < count && stopSignal == 0) {
        {
            const size_t doneNow = doneSoFar();
            const size_t failedNow = failed;
            hold.unlock();
            drawIfDue(doneNow, failedNow);
            hold.lock();
        }
        if (pool.empty()) {
            hold.unlock();
            step();
            hold.lock();
        } else {
            // Look before sleeping: the outcome may have come before this
            // thread got here, and its wake-up with it. Without a result the
            // tick still comes, for the progress line and for a stop signal.
            changed.wait_for(hold, std::chrono::milliseconds(100),
                             [&] { return ready[printed] != 0 || stopSignal != 0; });
        }
        // Print outside the lock: a slow terminal must not hold up the workers.
        std::vector<Outcome> batch;
        while (printed < count && ready[printed])
            batch.push_back(std::move(results[printed++]));
        const size_t doneNow = doneSoFar();
        const size_t failedNow = failed;
        hold.unlock();
        for (const Outcome& o : batch)
            reporter.print(o);
        drawIfDue(doneNow, failedNow);
        hold.lock();
    }
    hold.unlock();
    for (std::thread& t : pool)
        t.join();
    if (stopSignal != 0) {
        // Workers are gone: what they finished is told, the rest was never begun.
        for (; printed < count; ++printed)
            if (ready[printed])
                reporter.print(results[printed]);
        if (done < count) {
            Outcome o;
            o.failed = true;
            o.err = std::string(kProgram) + ": interrupted: " + std::to_string(count - done) +
                    " of " + std::to_string(count) + " files not begun\n";
            reporter.print(o);
        }
    }
    reporter.endProgress();
    return failed + (count - done);
}

std::vector<size_t> acrossFolders(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<size_t>> byFolder;
    for (size_t i = 0; i < paths.size(); ++i) {
        byFolder[platform::folderOf(paths[i])].push_back(i);
    }
    std::vector<size_t> order;
    order.reserve(paths.size());
    for (size_t round = 0; order.size() < paths.size(); ++round)
        for (const auto& folder : byFolder)
            if (round < folder.second.size())
                order.push_back(folder.second[round]);
    return order;
}

// ---- inputs ----------------------------------------------------------------

namespace {

std::string fileFailure(int error) {
    return std::string(retronStatusMessage(RETRON_ERR_FILE)) + " (" + platform::errorText(error) + ")";
}

class Gatherer {
public:
    explicit Gatherer(bool recursive) : recursive(recursive) {}

    // A name from the command line: links are followed, as the user named them.
    void add(const std::string& path) {
        platform::FileInfo info;
        if (platform::describe(path, true, &info) != 0) {
            keepMissing(path);
            return;
        }
        if (info.kind == platform::Kind::directory) {
            if (!recursive) {
                fail(path, "is a directory (use -r to go through it)");
                return;
            }
            if (!once(path, info.id, "same folder as "))
                return;
            platform::FolderWalk walk;
            if (const int error = walk.start(path)) {
                fail(path, fileFailure(error));
                return;
            }
            result.folders.add(path, info.id);
            walkFolder(walk, path);
            return;
        }
        keepFile(path, info.id);
    }

    Gathered take() { return std::move(result); }

private:
    // A file is converted once however it is named: wrapping it a second time
    // would bury the container. Each later name still hears what became of it.
    bool once(const std::string& path, const platform::FileId& id, const char* same) {
        const auto first = seen.emplace(id, path);
        if (first.second)
            return true;
        Outcome o;
        o.err = message(path, same + first.first->second + "; done once");
        result.problems.push_back(std::move(o));
        return false;
    }

    void keepFile(const std::string& path, const platform::FileId& id) {
        if (once(path, id, "same file as "))
            result.files.push_back(Input{path, true, id});
    }

    // Left to the action: a read can still find the work file.
    void keepMissing(const std::string& path) {
        if (missing.insert(path).second)
            result.files.push_back(Input{path, false, {}});
    }

    void note(const std::string& path, const std::string& text) {
        Outcome o;
        o.note = message(path, text);
        result.problems.push_back(std::move(o));
    }

    void fail(const std::string& path, const std::string& text) {
        Outcome o;
        o.failed = true;
        o.err = message(path, text);
        result.problems.push_back(std::move(o));
    }

    // The current folder of `walk`, called `dir`.
    void walkFolder(platform::FolderWalk& walk, const std::string& dir) {
        std::vector<platform::FolderEntry> entries;
        if (const int error = walk.list(&entries)) {
            fail(dir, fileFailure(error));
            return;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
                      return a.name < b.name;
                  });
        // Read temporaries and work files are left out by name, before any look.
        std::vector<std::string> regular;
        for (const platform::FolderEntry& e : entries)
            if (e.kind == platform::Kind::regular)
                regular.push_back(platform::joinPath(dir, e.name));
        const std::vector<std::string> leftOut = quorvane::leftOutOfWalk(regular);
        size_t nextRegular = 0;

        for (platform::FolderEntry& e : entries) {
            // A name that cannot be looked at is left out without a word:
            // gone since the listing, or in a folder that may not be searched.
            // One whose path is too long for the conversion to open fails.
            const std::string path = platform::joinPath(dir, e.name);
            const std::string why = e.kind == platform::Kind::regular ? leftOut[nextRegular++] : std::string();
            if (e.lookError != 0)
                continue;
            if (path.size() >= platform::longestPath()) {
                fail(path, fileFailure(ENAMETOOLONG));
                continue;
            }
            platform::Kind kind = e.kind;
            if (kind == platform::Kind::regular) {
                if (!why.empty()) {
                    Outcome o;
                    o.note = std::string(kProgram) + ": " + quorvane::printable(why) + "\n";
                    result.problems.push_back(std::move(o));
                    continue;
                }
                // The one look at an input: what keeps it once.
                if (walk.describe(&e) != 0)
                    continue;
                kind = e.kind;
            }
            if (kind != platform::Kind::directory) {
                placeOther(e, path, kind);
            } else if (const int error = goInto(walk, e, path)) {
                fail(dir, error == ESTALE ? "changed while it was gone through; the rest of it is left out"
                                          : fileFailure(error));
                return;
            }
        }
    }

    // What is not a folder, as its kind says.
    void placeOther(const platform::FolderEntry& e, const std::string& path, platform::Kind kind) {
        if (kind == platform::Kind::symlink)
            note(path, "symbolic link, not followed");
        else if (kind != platform::Kind::regular)
            note(path, "not a regular file, left out");
        else
            keepFile(path, e.info.id);
    }

    // A subfolder of the walk's current folder. Not 0 when the way back to
    // the current folder was lost.
    int goInto(platform::FolderWalk& walk, platform::FolderEntry& e, const std::string& path) {
        platform::FileInfo info;
        if (const int error = walk.enter(e.name, &info)) {
            // Its identity still tells a repeat from a folder that cannot be read.
            if (walk.describe(&e) != 0) {
                // left out, as any name that cannot be looked at
            } else if (e.kind != platform::Kind::directory) {
                placeOther(e, path, e.kind);  // replaced since the listing
            } else if (once(path, e.info.id, "same folder as ")) {
                fail(path, fileFailure(error));
            }
            return 0;
        }
        if (once(path, info.id, "same folder as ")) {
            result.folders.add(path, info.id);
            walkFolder(walk, path);
        }
        return walk.leave();
    }

    bool recursive;
    Gathered result;
    std::map<platform::FileId, std::string> seen;  // the first name of each
    std::set<std::string> missing;
};

}  // namespace

Gathered gatherInputs(const std::vector<std::string>& args, bool recursive) {
    Gatherer g(recursive);
    for (const std::string& a : args)
        g.add(a);
    return g.take();
}


}  // namespace qcli
