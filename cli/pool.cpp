#include "pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "Process.h"
#include "Sentences.h"

namespace qcli {

namespace {

std::chrono::milliseconds progressDelay() {
    // Tests set a shorter delay, so that they need no second-long batch.
    if (const char* ms = std::getenv("QUORVANE_CLI_PROGRESS_AFTER_MS"))
        return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
    return std::chrono::milliseconds(1000);
}

// A failure that is no file's own: said as it is, after the program's name.
Report failedReport(const std::string& text) {
    Report r;
    r.failed = true;
    r.err = std::string(kProgram) + ": " + text + "\n";
    return r;
}

Report guarded(const std::function<Report(size_t)>& task, size_t index) {
    try {
        return task(index);
    } catch (const std::bad_alloc&) {
        return failedReport(quorvane::outOfMemory());
    } catch (const std::exception& e) {
        return failedReport(e.what());
    }
}

// A group's task, with the same care: whatever it throws fails its files.
std::vector<Report> guardedGroup(const GroupTask& task, size_t first, size_t n, const std::function<bool()>& next) {
    try {
        return task(first, n, next);
    } catch (const std::bad_alloc&) {
        return std::vector<Report>(n, failedReport(quorvane::outOfMemory()));
    } catch (const std::exception& e) {
        return std::vector<Report>(n, failedReport(e.what()));
    }
}

// Set by a signal: no new file is started, the ones under way are finished.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void requestStop(int sig) {
    stopSignal = sig;
}

// One run of runGroups: the workers take groups from a shared counter, and
// the calling thread prints the reports in order as they become ready.
class Batch {
public:
    Batch(size_t count, size_t group, const GroupTask& task, const RunOptions& options, Reporter& reporter,
          const std::vector<size_t>* order)
        : count(count), group(group), groups((count + group - 1) / group), task(task), options(options),
          reporter(reporter), order(order), results(count), ready(count, 0) {}

    size_t run() {
        // While a batch runs, the first interrupt lets the files under way
        // complete, so that no work file is left half written; a second one kills.
        quorvane::catchingInterrupts(requestStop, [this] {
            startWorkers();
            printInOrder();
            for (std::thread& t : pool)
                t.join();
            if (stopSignal != 0)
                tellStopped();
            reporter.endProgress();
        });
        return failed + (count - done);
    }

private:
    // One group, on whichever thread asks; false when none is left to begin.
    bool step() {
        if (stopSignal != 0)
            return false;
        const size_t k = next.fetch_add(1);
        if (k >= groups)
            return false;
        const size_t g = order != nullptr ? (*order)[k] : k;
        const size_t first = g * group;
        const size_t n = std::min(group, count - first);
        ++running;
        std::vector<Report> reports = guardedGroup(task, first, n, beginNext);
        reports.resize(std::min(reports.size(), n));
        // Only a stop leaves files of a group without a report; anything
        // else that does must not leave the printer waiting for them.
        if (reports.size() < n && stopSignal == 0)
            reports.resize(n, failedReport(quorvane::notDone()));
        // A silent success needs no printing: waking the printer for each
        // would cost a thread switch per file. Its timer catches up.
        bool says = false;
        for (const Report& r : reports)
            says = says || !r.out.empty() || !r.err.empty() || (options.verbose && !r.note.empty());
        bool last;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (size_t j = 0; j < reports.size(); ++j) {
                ++done;
                if (reports[j].failed)
                    ++failed;
                results[first + j] = std::move(reports[j]);
                ready[first + j] = 1;
            }
            last = done == count;
            --running;
        }
        if (says || last)
            changed.notify_one();
        return true;
    }

    void startWorkers() {
        const size_t threads = std::max<size_t>(1, std::min<size_t>(options.jobs, groups));
        pool.reserve(threads);
        try {
            for (size_t t = 0; t < threads; ++t)
                pool.emplace_back([this] {
                    while (step()) {
                    }
                });
        } catch (const std::system_error&) {
            // Out of processes (ulimit -u) or memory for a stack: the threads that
            // did start share the files, and with none this thread does them
            // itself between prints. Stopping here would strand the batch.
        }
    }

    // Called without the lock.
    void drawIfDue(size_t doneNow, size_t failedNow) {
        const auto now = std::chrono::steady_clock::now();
        if (terminal && printed < count && now - start >= delay && now - lastDrawn >= std::chrono::milliseconds(100)) {
            reporter.progress(doneNow, count, failedNow);
            lastDrawn = now;
        }
    }

    // A group tells its reports at its end; the progress line counts its
    // files as they are begun: each begun after the first has its forerunner done.
    size_t doneSoFar() const {
        const size_t ahead = begun > running ? begun - running : 0;
        return std::min(count, std::max(done, ahead));
    }

    void printInOrder() {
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
                // Look before sleeping: the report may have come before this
                // thread got here, and its wake-up with it. Without a result the
                // tick still comes, for the progress line and for a stop signal.
                changed.wait_for(hold, std::chrono::milliseconds(100),
                                 [&] { return ready[printed] != 0 || stopSignal != 0; });
            }
            // Print outside the lock: a slow terminal must not hold up the workers.
            std::vector<Report> batch;
            while (printed < count && ready[printed])
                batch.push_back(std::move(results[printed++]));
            const size_t doneNow = doneSoFar();
            const size_t failedNow = failed;
            hold.unlock();
            for (const Report& r : batch)
                reporter.print(r);
            drawIfDue(doneNow, failedNow);
            hold.lock();
        }
    }

    // Workers are gone: what they finished is told, the rest was never begun.
    void tellStopped() {
        for (; printed < count; ++printed)
            if (ready[printed])
                reporter.print(results[printed]);
        if (done < count)
            reporter.print(failedReport(quorvane::interrupted(count - done, count)));
    }

    const size_t count;
    const size_t group;
    const size_t groups;
    const GroupTask& task;
    const RunOptions& options;
    Reporter& reporter;
    const std::vector<size_t>* order;

    std::vector<Report> results;
    std::vector<char> ready;
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<size_t> next{0};
    size_t done = 0;
    size_t failed = 0;
    std::atomic<size_t> begun{0};
    std::atomic<size_t> running{0};
    const std::function<bool()> beginNext = [this] {
        ++begun;
        return stopSignal == 0;
    };
    std::vector<std::thread> pool;

    const bool terminal = quorvane::terminalOf(stderr) != quorvane::Terminal::none;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds delay = progressDelay();
    std::chrono::steady_clock::time_point lastDrawn = start - std::chrono::hours(1);
    size_t printed = 0;
};

}  // namespace

int interruptingSignal() {
    return stopSignal;
}

size_t runBatch(size_t count, const std::function<Report(size_t)>& task, const RunOptions& options,
                Reporter& reporter, const std::vector<size_t>* order) {
    auto one = [&](size_t first, size_t, const std::function<bool()>&) {
        return std::vector<Report>{guarded(task, first)};
    };
    return runGroups(count, 1, one, options, reporter, order);
}

size_t groupSize(size_t count, unsigned jobs, size_t largest) {
    // One group a thread where they are small enough: every group costs its
    // syncs, and files of a few sizes even out within a group of many.
    const size_t threads = std::max<size_t>(1, jobs);
    return std::max<size_t>(1, std::min(largest, (count + threads - 1) / threads));
}

size_t runGroups(size_t count, size_t group, const GroupTask& task, const RunOptions& options, Reporter& reporter,
                 const std::vector<size_t>* order) {
    if (count == 0)
        return 0;
    return Batch(count, std::max<size_t>(1, group), task, options, reporter, order).run();
}

std::vector<size_t> acrossFolders(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<size_t>> byFolder;
    for (size_t i = 0; i < paths.size(); ++i)
        byFolder[quorvane::folderOf(paths[i])].push_back(i);
    std::vector<size_t> order;
    order.reserve(paths.size());
    for (size_t round = 0; order.size() < paths.size(); ++round)
        for (const auto& folder : byFolder)
            if (round < folder.second.size())
                order.push_back(folder.second[round]);
    return order;
}

}  // namespace qcli
