// Crash points: each operation runs in a child process under the fault shim,
// once to count its file-system calls, then once per call and per way of
// dying there: killed before the call, the call failing with EIO, and the
// call doing half its work before reporting a full disk. After each run the
// files must still hold the save.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "fault_trace.h"
#include "sanitizers.h"

namespace faulttest {
namespace {

struct Tally {
    long tried = 0;
    long lost = 0;
};
Tally total;

// ---- the child ----------------------------------------------------------------------

ChildEnd runScenario(const Scenario& s, const std::string& dir, const Data& data, long at, const char* mode,
                     const std::string& trace) {
    if (s.op == Op::convert)
        return runChild({"convert", dir + "/" + s.target, s.compress ? "1" : "0"}, at, mode, trace);
    if (s.op == Op::convertGba)
        return runChild({"convert-gba", dir + "/" + s.target}, at, mode, trace);
    if (s.op == Op::blank)
        return runChild({"blank", dir + "/" + s.target, std::to_string(data.plain.size()), std::to_string(kBlankFill)},
                        at, mode, trace);
    if (s.op == Op::readOut)
        return runChild({"read", dir + "/" + s.target, dir + "/" + s.other}, at, mode, trace);
    if (s.op == Op::write)
        return runChild({"write", dir + "/" + s.target, dir + "/" + s.other, s.compress ? "1" : "0"}, at, mode,
                        trace);
    return runChild({"export", dir + "/" + s.target, dir + "/" + s.other}, at, mode, trace);
}

// Whether a traced call opened `path` for writing, with stdio or directly.
bool opensForWriting(const Call& c, const std::string& path) {
    if (c.arg(0) != path)
        return false;
    if (c.function == "fopen")
        return c.arg(1)[0] == 'w' || c.arg(1).find('+') != std::string::npos;
    return c.function == "open" && (std::stoul(c.arg(1), nullptr, 0) & (O_WRONLY | O_RDWR)) != 0;
}

// The descriptor a copy was made from, before call `before`; the
// descriptor itself when it is no copy.
std::string originOf(const std::vector<Call>& calls, size_t before, std::string fd, size_t* at) {
    *at = before;
    for (size_t j = before; j-- > 0;) {
        if (calls[j].function == "dup" && calls[j].result() == fd) {
            fd = calls[j].arg(0);
            *at = j;
        } else if (calls[j].function == "open" && calls[j].result() == fd) {
            break;  // the descriptor was opened here, not copied
        }
    }
    return fd;
}

// The trace line of the call that opened for writing the file a rename or a
// link puts in place, and its descriptor; -1 when there is none. A file made
// without a name is linked from its descriptor's /proc entry (the descriptor
// may be a copy), and may be linked to a temporary name first and renamed
// from there.
long openingOf(const std::vector<Call>& calls, size_t before, std::string from, std::string* fd) {
    const std::string proc = "/proc/self/fd/";
    for (int hop = 0; hop < 2; ++hop) {
        long opened = -1;
        size_t upTo = before;
        std::string wanted;
        if (from.rfind(proc, 0) == 0)
            wanted = originOf(calls, before, from.substr(proc.size()), &upTo);
        for (size_t j = 0; j < upTo; ++j) {
            const Call& c = calls[j];
            const bool unnamed = !wanted.empty() && c.function == "open" &&
                                 (std::stoul(c.arg(1), nullptr, 0) & O_TMPFILE) == O_TMPFILE && c.result() == wanted;
            if (unnamed || (wanted.empty() && opensForWriting(c, from))) {
                opened = static_cast<long>(j);
                *fd = c.result();
            }
        }
        if (opened >= 0)
            return opened;
        // Not opened under this name: a link may have given it the name.
        for (size_t j = before; j-- > 0;)
            if (calls[j].function == "link" && calls[j].arg(1) == from && calls[j].result() == "0") {
                from = calls[j].arg(0);
                before = j;
                break;
            }
    }
    return -1;
}

// The order a power cut needs: a file's data synced before a rename or a
// link makes it the file of record, no removal of the old file for it, and
// the directory synced after; a sync of the whole file system does for both.
// The work file may stay open across its rename: its lock keeps a second
// conversion out until the save is in place.
// The name the file at `name` had when it was opened, and the call before
// which it had it: swaps of two names move files between them.
std::string arrivedFrom(const std::vector<Call>& calls, size_t* before, std::string name) {
    for (size_t j = *before; j-- > 0;) {
        const Call& c = calls[j];
        if (c.function != "exchange" || c.result() != "0")
            continue;
        if (c.arg(0) == name || c.arg(1) == name) {
            name = c.arg(0) == name ? c.arg(1) : c.arg(0);
            *before = j;
        }
    }
    return name;
}

// Opened to be made, and never written: nothing to sync.
bool madeEmpty(const std::vector<Call>& calls, long opened, long lastWrite) {
    const Call& c = calls[static_cast<size_t>(opened)];
    return lastWrite == opened && c.function == "open" && (std::stoul(c.arg(1), nullptr, 0) & O_EXCL) != 0;
}

std::string durabilityProblems(const std::vector<Call>& calls) {
    std::string problems;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& r = calls[i];
        if ((r.function != "rename" && r.function != "link" && r.function != "exchange") || r.result() != "0")
            continue;
        // A swap puts each of the two files in place of the other.
        std::vector<std::pair<std::string, std::string>> moves = {{r.arg(0), r.arg(1)}};
        if (r.function == "exchange")
            moves.emplace_back(r.arg(1), r.arg(0));
        for (const auto& [name, to] : moves) {
            // Naming a temporary puts nothing in place.
            if (isTemporaryName(fs::path(to).filename().string()))
                continue;
            size_t before = i;
            const std::string from = arrivedFrom(calls, &before, name);
            std::string fd;
            const long opened = openingOf(calls, before, from, &fd);
            if (opened < 0) {
                problems += r.function + " of " + from + " which was never written; ";
                continue;
            }
            // The file is open while any descriptor of it, the first or a copy, is.
            std::set<std::string> open = {fd};
            long lastWrite = opened, synced = -1;
            for (size_t j = static_cast<size_t>(opened) + 1; j < i && !open.empty(); ++j) {
                const Call& c = calls[j];
                // A sync of the whole file system (all of it here) counts for every file.
                if (c.function == "syncfs" && c.result() == "0")
                    synced = static_cast<long>(j);
                if (open.count(c.arg(0)) == 0)
                    continue;
                if (c.function == "fwrite" || c.function == "write")
                    lastWrite = static_cast<long>(j);
                else if (c.function == "fsync" && c.result() == "0")
                    synced = static_cast<long>(j);
                else if (c.function == "dup" && c.result() != "-1")
                    open.insert(c.result());
                else if (c.function == "fclose" || c.function == "close")
                    open.erase(c.arg(0));
            }
            if (synced < lastWrite && !madeEmpty(calls, opened, lastWrite))
                problems += to + " put in place without a sync after its last write; ";
            for (size_t j = 0; j < i; ++j)
                if (calls[j].function == "remove" && calls[j].arg(0) == to)
                    problems += to + " removed before the rename that replaces it; ";
            bool dirSynced = false;
            for (size_t j = i + 1; j < calls.size() && !dirSynced; ++j) {
                if (calls[j].function == "syncfs" && calls[j].result() == "0") {
                    dirSynced = true;
                    break;
                }
                if (calls[j].function != "open" || calls[j].arg(0) != directoryOf(to))
                    continue;
                for (size_t k = j + 1; k < calls.size(); ++k)
                    if (calls[k].function == "fsync" && calls[k].arg(0) == calls[j].result())
                        dirSynced = true;
            }
            if (!dirSynced)
                problems += "the directory of " + to + " not synced after it was put in place; ";
        }
    }
    return problems;
}

std::map<std::string, int> callCounts(const std::vector<Call>& calls) {
    std::map<std::string, int> counts;
    for (const auto& c : calls)
        ++counts[c.function];
    return counts;
}

// ---- the suite ------------------------------------------------------------------------

class CrashPoints : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvane-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        dir_ = base_ + "/saves";
        trace_ = base_ + "/trace";
        fs::create_directory(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    std::vector<Call> run(const Scenario& s, long at, const char* mode, ChildEnd& end) {
        emptyDirectory(dir_);
        s.setup(dir_, data_);
        std::remove(trace_.c_str());
        end = runScenario(s, dir_, data_, at, mode, trace_);
        return readTrace(trace_);
    }

    std::string base_, dir_, trace_;
    Data data_ = makeData(24000, 6000, 7);
};

TEST_P(CrashPoints, SaveSurvivesEveryCall) {
    const Scenario& s = scenarios()[GetParam()];
    SCOPED_TRACE(s.name);

    // Dry run: no fault; it tells how many calls there are to stop at.
    ChildEnd end;
    const std::vector<Call> dry = run(s, 0, "none", end);
    ASSERT_EQ(end.exitCode, 0) << "the operation fails without any fault (90: shim not loaded)";
    EXPECT_EQ(s.promise(dir_, data_, RETRON_OK), "");
    EXPECT_EQ(s.lost(dir_, data_), "");
    EXPECT_EQ(strayEntries(s, dir_, false), "");

    // The shim must see the codec's calls, or every point below means nothing.
    const auto counts = callCounts(dry);
    // Reads and writes go through a stream or a bare descriptor: either counts.
    const auto seen = [&](const std::string& f) {
        const std::string bare = f == "fread" ? "read" : f == "fwrite" ? "write" : f;
        return (counts.count(f) ? counts.at(f) : 0) + (bare != f && counts.count(bare) ? counts.at(bare) : 0);
    };
    for (const char* f : {"fread", "fwrite", "fflush", "fsync", "fclose", "open", "close"}) {
        if (s.op == Op::blank && std::string(f) == "fread")
            continue;  // a blank reads nothing
        if (s.op == Op::readOut && (std::string(f) == "fflush" || std::string(f) == "fclose"))
            continue;  // its files go by their descriptors alone
        EXPECT_GT(seen(f), 0) << f << " not seen by the shim";
    }
    EXPECT_GT(counts.count("rename") + counts.count("link") + counts.count("exchange"), 0u)
        << "nothing put in place seen by the shim";
    EXPECT_EQ(durabilityProblems(dry), "");
    const long calls = static_cast<long>(dry.size());
    ASSERT_GT(calls, 10);

    Tally here;
    // A sample, every call of each kind of call included at some offset;
    // every call of it runs in process (faults.in_process).
    const long stride = everyPoint() ? 1 : kRealSample;
    long offset = 0;
    for (const char* mode : {"kill", "eio", "short"}) {
        for (long at = 1 + offset++ % stride; at <= calls; at += stride) {
            const std::string& function = dry[static_cast<size_t>(at - 1)].function;
            SCOPED_TRACE(std::string(mode) + " at call " + std::to_string(at) + " (" + function + ")");
            const std::vector<Call> trace = run(s, at, mode, end);

            const bool reached = std::any_of(trace.begin(), trace.end(), [&](const Call& c) {
                return c.number == at && (c.kill || c.fault);
            });
            ASSERT_TRUE(reached) << "the fault was never injected";
            ++here.tried;

            const bool killMode = std::string(mode) == "kill";
            EXPECT_EQ(end.killed, killMode);
            EXPECT_TRUE(end.signal == 0 || end.killed) << "died of signal " << end.signal;
            const std::string lost = s.lost(dir_, data_);
            if (!lost.empty()) {
                ++here.lost;
                ADD_FAILURE() << "data lost: " << lost;
            }
            if (!end.killed && end.signal == 0) {
                const int32_t status = -end.exitCode;
                EXPECT_EQ(s.promise(dir_, data_, status), "") << "status " << status;
            }
            // A graceful failure tidies up; a killed export may leave only a temporary.
            EXPECT_EQ(strayEntries(s, dir_, end.killed), "");

            // The next run, with nothing failing, ignores what was left behind.
            if (s.nextExport) {
                const auto expected = s.nextExport(dir_, data_);
                EXPECT_EQ(runOperation(s, dir_, data_), expected.first) << "next run";
                EXPECT_EQ(fileBytes(dir_ + "/" + s.other), expected.second) << "next run";
                if (s.op == Op::convert || s.op == Op::convertGba) {
                    EXPECT_FALSE(present(dir_ + "/" + s.target + ".sav")) << "next run left its work file";
                }
            }
        }
    }
    std::printf("%s: %ld calls, crash points tried: %ld, data lost: %ld\n", s.name, calls, here.tried,
                here.lost);
    total.tried += here.tried;
    total.lost += here.lost;
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashPoints, ::testing::Range(size_t{0}, scenarios().size()));

// ---- batches -------------------------------------------------------------------------

#if QUORVANE_ADDRESS_SANITIZER
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class BatchCrashPoints : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // What is checked is the order of the calls; a folder in RAM spares
        // the disk the thousands of syncs of these runs. On a disk the steps
        // are larger and share their syncs with other threads' (through a
        // folder held open): QUORVANE_BATCH_DIR, a folder there, tries that order.
        const fs::path ram = "/dev/shm";
        const char* chosen = std::getenv("QUORVANE_BATCH_DIR");
        const fs::path under = chosen != nullptr && *chosen != '\0' ? fs::path(chosen)
                               : access(ram.c_str(), W_OK) == 0  ? ram
                                                                 : fs::temp_directory_path();
        std::string pattern = (under / "quorvane-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        batch_ = BatchFiles(base_ + "/saves", GetParam());
        trace_ = base_ + "/trace";
        results_ = base_ + "/results";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    ChildEnd runBatch(long at, const char* mode) {
        std::remove(trace_.c_str());
        std::remove(results_.c_str());
        const std::string n = std::to_string(BatchFiles::kFiles);
        if (batch_.reading)
            return runChild({"read-batch", batch_.dir, n, results_}, at, mode, trace_);
        return runChild({"convert-batch", batch_.dir, n, "1", results_}, at, mode, trace_);
    }

    std::vector<std::string> results() const {
        std::vector<std::string> lines;
        std::ifstream in(results_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string base_, trace_, results_;
    BatchFiles batch_;
};

// Twenty saves converted, or twenty containers read, in one batch of the
// layer: killed or failed at every call, each file must still be whole, and
// each file the batch called done must be done.
TEST_P(BatchCrashPoints, EveryFileSurvivesEveryCall) {
    const int kFiles = BatchFiles::kFiles;
    batch_.setup();
    ChildEnd end = runBatch(0, "none");
    ASSERT_EQ(end.exitCode, 0) << "the batch fails without any fault (90: shim not loaded)";
    const std::vector<Call> dry = readTrace(trace_);
    ASSERT_EQ(results().size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(batch_.broken(results()), "");
    EXPECT_EQ(batch_.lost(), "");
    EXPECT_EQ(durabilityProblems(dry), "");
    // The point of a batch: its syncs are shared. Alone, each file takes two
    // (its data, its folder); here the steps are small (in RAM), and the
    // outputs that are there already take the careful path with one each.
    const auto counts = callCounts(dry);
    EXPECT_GT(counts.count("syncfs") ? counts.at("syncfs") : 0, 0);
    EXPECT_LE((counts.count("fsync") ? counts.at("fsync") : 0) + (counts.count("syncfs") ? counts.at("syncfs") : 0),
              kFiles) << "no fewer syncs than the files would take alone";
    const long calls = static_cast<long>(dry.size());

    Tally here;
    for (const char* mode : {"kill", "eio", "short"}) {
        // Under the sanitizers each run is a slow start of an instrumented
        // child: there a failing call is tried at every third call, a kill at each.
        // Every call is tried in process (faults.in_process); here a sample.
        const long stride = everyPoint() ? (kSanitized && std::string(mode) != "kill" ? 3 : 1)
                                         : kRealSample * (kSanitized ? 3 : 1);
        for (long at = 1 + (std::string(mode) == "eio" ? stride / 3 : std::string(mode) == "short" ? 2 * stride / 3 : 0);
             at <= calls; at += stride) {
            SCOPED_TRACE(std::string(mode) + " at call " + std::to_string(at) + " (" +
                         dry[static_cast<size_t>(at - 1)].function + ")");
            batch_.setup();
            end = runBatch(at, mode);
            const std::vector<Call> trace = readTrace(trace_);
            ASSERT_TRUE(std::any_of(trace.begin(), trace.end(),
                                    [&](const Call& c) { return c.number == at && (c.kill || c.fault); }))
                << "the fault was never injected";
            ++here.tried;
            EXPECT_EQ(end.killed, std::string(mode) == "kill");
            EXPECT_TRUE(end.signal == 0 || end.killed) << "died of signal " << end.signal;
            const std::string gone = batch_.lost();
            if (!gone.empty()) {
                ++here.lost;
                ADD_FAILURE() << "data lost: " << gone;
            }
            if (!end.killed && end.signal == 0) {
                const std::vector<std::string> told = results();
                EXPECT_EQ(told.size(), static_cast<size_t>(kFiles));
                EXPECT_EQ(batch_.broken(told), "");
            }
            const bool killed = end.killed;
            EXPECT_EQ(batch_.strays(killed, true), "");

            // The next batch, with nothing failing, finishes every file.
            end = runBatch(0, "none");
            EXPECT_EQ(end.exitCode, 0) << "next run";
            EXPECT_EQ(batch_.broken(std::vector<std::string>(kFiles, "done")), "") << "next run";
            EXPECT_EQ(batch_.strays(killed, false), "") << "next run";
        }
    }
    std::printf("batch %s: %ld calls, crash points tried: %ld, data lost: %ld\n", GetParam() ? "read" : "convert",
                calls, here.tried, here.lost);
    total.tried += here.tried;
    total.lost += here.lost;
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchCrashPoints, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "read" : "convert"; });

class Figures : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("crash points tried: %ld, data lost: %ld\n", total.tried, total.lost);
    }
};

}  // namespace
}  // namespace faulttest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new faulttest::Figures);
    return RUN_ALL_TESTS();
}
