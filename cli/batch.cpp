#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "Conversion.h"

namespace fs = std::filesystem;

namespace qcli {

std::string message(const std::string& name, const std::string& text) {
    return std::string(kProgram) + ": " + name + ": " + text + "\n";
}

// ---- report ----------------------------------------------------------------

Reporter::Reporter(bool verbose) : verbose(verbose) {}

Reporter::~Reporter() {
    endProgress();
}

void Reporter::clearLine() {
    if (showing) {
        std::fputs("\r\033[K", stderr);
        showing = false;
    }
}

void Reporter::print(const Outcome& outcome) {
    const bool any = !outcome.out.empty() || !outcome.err.empty() ||
                     (verbose && !outcome.note.empty());
    if (!any)
        return;
    clearLine();
    if (!outcome.out.empty()) {
        std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
        // stdout and stderr often share a terminal; keep them in order there
        std::fflush(stdout);
    }
    if (verbose && !outcome.note.empty())
        std::fwrite(outcome.note.data(), 1, outcome.note.size(), stderr);
    if (!outcome.err.empty())
        std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
}

void Reporter::progress(size_t done, size_t total, size_t failed) {
    std::fprintf(stderr, "\r\033[K%zu/%zu done", done, total);
    if (failed > 0)
        std::fprintf(stderr, ", %zu failed", failed);
    std::fflush(stderr);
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

// Set by a signal: no new file is started, the ones under way are finished.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void requestStop(int sig) {
    stopSignal = sig;
}

// While a batch runs, the first SIGINT, SIGTERM or SIGHUP lets the files under
// way complete, so that no work file is left half written; a second one kills.
class StopOnSignal {
public:
    StopOnSignal() {
        struct sigaction sa {};
        sa.sa_handler = requestStop;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (size_t k = 0; k < kCount; ++k)
            sigaction(kSignals[k], &sa, &old[k]);
    }
    ~StopOnSignal() {
        for (size_t k = 0; k < kCount; ++k)
            sigaction(kSignals[k], &old[k], nullptr);
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    static constexpr size_t kCount = 3;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old[kCount];
};

}  // namespace

int interruptingSignal() {
    return stopSignal;
}

size_t runBatch(size_t count, const std::function<Outcome(size_t)>& task,
                const RunOptions& options, Reporter& reporter,
                const std::vector<size_t>* order) {
    if (count == 0)
        return 0;

    std::vector<Outcome> results(count);
    std::vector<char> ready(count, 0);
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<size_t> next{0};
    size_t done = 0;
    size_t failed = 0;

    StopOnSignal stopper;
    // One file, on whichever thread asks; false when none is left to begin.
    auto step = [&] {
        if (stopSignal != 0)
            return false;
        const size_t k = next.fetch_add(1);
        if (k >= count)
            return false;
        const size_t i = order != nullptr ? (*order)[k] : k;
        Outcome o = guarded(task, i);
        // A silent success needs no printing: waking the printer for each
        // would cost a thread switch per file. Its timer catches up.
        const bool says = !o.out.empty() || !o.err.empty() ||
                          (options.verbose && !o.note.empty());
        bool last;
        {
            std::lock_guard<std::mutex> hold(lock);
            ++done;
            if (o.failed)
                ++failed;
            results[i] = std::move(o);
            ready[i] = 1;
            last = done == count;
        }
        if (says || last)
            changed.notify_one();
        return true;
    };
    auto worker = [&] {
        while (step()) {
        }
    };

    const size_t threads = std::max<size_t>(1, std::min<size_t>(options.jobs, count));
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

    const bool terminal = isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    const auto delay = progressDelay();
    auto lastDrawn = start - std::chrono::hours(1);
    size_t printed = 0;
    std::unique_lock<std::mutex> hold(lock);
    while (printed < count && stopSignal == 0) {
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
        const size_t doneNow = done;
        const size_t failedNow = failed;
        hold.unlock();
        for (const Outcome& o : batch)
            reporter.print(o);
        const auto now = std::chrono::steady_clock::now();
        if (terminal && printed < count && now - start >= delay &&
            now - lastDrawn >= std::chrono::milliseconds(100)) {
            reporter.progress(doneNow, count, failedNow);
            lastDrawn = now;
        }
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
        const size_t slash = paths[i].rfind('/');
        byFolder[slash == std::string::npos ? std::string() : paths[i].substr(0, slash)]
            .push_back(i);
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
    return std::string(retronStatusMessage(RETRON_ERR_FILE)) + " (" + std::strerror(error) + ")";
}

// The name whose work file `name` is, when that name is in the folder too.
const std::string* workFileOwner(const std::string& name, const std::set<std::string>& names) {
    static const std::string suffix = quorvane::workFileOf("");
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return nullptr;
    const auto owner = names.find(name.substr(0, name.size() - suffix.size()));
    return owner == names.end() ? nullptr : &*owner;
}

class Gatherer {
public:
    explicit Gatherer(bool recursive) : recursive(recursive) {}

    void add(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            // Left to the action: a read can still find the work file.
            if (missing.insert(path).second)
                result.files.push_back(Input{path, false, 0, 0});
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!recursive) {
                Outcome o;
                o.failed = true;
                o.err = message(path, "is a directory (use -r to go through it)");
                result.problems.push_back(std::move(o));
                return;
            }
            if (once(path, st, "same folder as "))
                walk(path);
            return;
        }
        if (once(path, st, "same file as "))
            result.files.push_back(Input{path, true, st.st_dev, st.st_ino});
    }

    Gathered take() { return std::move(result); }

private:
    // A file is converted once however it is named: wrapping it a second time
    // would bury the container. Each later name still hears what became of it.
    bool once(const std::string& path, const struct stat& st, const char* same) {
        const auto first = seen.emplace(std::make_pair(st.st_dev, st.st_ino), path);
        if (first.second)
            return true;
        Outcome o;
        o.err = message(path, same + first.first->second + "; done once");
        result.problems.push_back(std::move(o));
        return false;
    }

    void note(const std::string& path, const std::string& text) {
        Outcome o;
        o.note = message(path, text);
        result.problems.push_back(std::move(o));
    }

    void walk(const std::string& dir) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        std::vector<fs::directory_entry> entries;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            entries.push_back(*it);
        if (ec) {
            Outcome o;
            o.failed = true;
            o.err = message(dir, fileFailure(ec.value()));
            result.problems.push_back(std::move(o));
            return;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const fs::directory_entry& a, const fs::directory_entry& b) {
                      return a.path().filename().native() < b.path().filename().native();
                  });

        std::set<std::string> names;
        for (const fs::directory_entry& e : entries)
            names.insert(e.path().filename().native());

        const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
        for (const fs::directory_entry& e : entries) {
            const std::string name = e.path().filename().native();
            const std::string path = prefix + name;
            const fs::file_status st = e.symlink_status(ec);
            if (ec)
                continue;
            if (fs::is_symlink(st)) {
                note(path, "symbolic link, not followed");
            } else if (fs::is_directory(st)) {
                add(path);
            } else if (!fs::is_regular_file(st)) {
                note(path, "not a regular file, left out");
            } else if (quorvane::isReadTemporary(name)) {
                note(path, "temporary of a read that was stopped, left out");
            } else if (const std::string* owner = workFileOwner(name, names)) {
                note(path, "work file of " + prefix + *owner + ", left out");
            } else {
                add(path);
            }
        }
    }

    bool recursive;
    Gathered result;
    std::map<std::pair<dev_t, ino_t>, std::string> seen;  // the first name of each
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
