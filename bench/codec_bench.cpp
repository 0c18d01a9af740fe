// Times the codec's whole-file conversions beside the least work each job
// needs, in the same run, and ends with a table of the ratios codec / least.
//
// Each case is one benchmark that does the job all four ways in every
// iteration, so that they share the machine's load of the moment; their
// ratios are the figures that count. Each way is timed by hand
// (UseManualTime): the plain file has to be put back before each, and pausing
// the library's timer for that costs more than an 8 KiB conversion is worth
// measuring.
//
// The least work, all with plain system calls and zlib:
//   least        one read() of the source, crc32 + compress2 (or uncompress +
//                crc32), one write() of the result to a new file
//   least_rename the same, then renamed onto the target, as a conversion in
//                place or an export that never half-replaces a file must do
//   least_sync   least_rename with fsync of the file and of its directory:
//                the durability the codec gives its files

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "BenchData.h"
#include "BenchFiles.h"
#include "RetronData.h"
#include "RetronFormat.h"

using namespace retron;

namespace {

using Clock = std::chrono::steady_clock;

enum class Op { write, read };
enum class Impl { codec, least, leastRename, leastSync };
constexpr Impl kImpls[] = {Impl::codec, Impl::least, Impl::leastRename, Impl::leastSync};
constexpr size_t kSizes[] = {8u << 10, 128u << 10, 1u << 20, 16u << 20};
constexpr DataKind kKinds[] = {DataKind::saveLike, DataKind::random};

const char* implName(Impl impl) {
    switch (impl) {
    case Impl::codec: return "codec";
    case Impl::least: return "least";
    case Impl::leastRename: return "least_rename";
    case Impl::leastSync: return "least_sync";
    }
    return "?";
}

struct Case {
    Op op;
    bool compress;
    DataKind kind;
    size_t size;

    std::string name() const {
        return std::string(op == Op::write ? "write" : "read") + (compress ? "/zlib/" : "/stored/") +
               dataKindName(kind) + "/" + sizeLabel(size);
    }
    // the same, fit for a file name
    std::string tag() const {
        std::string t = name();
        for (char& ch : t)
            if (ch == '/')
                ch = '-';
        return t;
    }
};

void syncDirectory(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The whole file with one read(), placed `room` bytes into a new block.
uint8_t* loadOnce(const std::string& name, size_t room, size_t* size) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    uint8_t* block = nullptr;
    if (fstat(fd, &st) == 0) {
        const auto n = static_cast<size_t>(st.st_size);
        block = static_cast<uint8_t*>(std::malloc(room + n + 1));
        if (block != nullptr && ::read(fd, block + room, n) != static_cast<ssize_t>(n)) {
            std::free(block);
            block = nullptr;
        }
        *size = n;
    }
    close(fd);
    return block;
}

// All of it with one write().
bool storeOnce(const std::string& name, const uint8_t* data, size_t size, bool exclusive,
               bool sync) {
    const int fd = open(name.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0666);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    if (sync)
        ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

// The plain file `src` as a container in `out`; with a `target`, out then
// replaces it.
bool leastWrite(const std::string& src, const std::string& out, const std::string* target,
                bool compress, bool sync, const std::string& dir) {
    size_t plainSize = 0;
    // Stored, the payload is read right behind the room for the header.
    uint8_t* plain = loadOnce(src, compress ? 0 : kHeaderSize, &plainSize);
    if (plain == nullptr)
        return false;

    t_retronDataHdr hdr{};
    hdr.magic = kMagic;
    hdr.version = kVersion;
    hdr.dataOffset = kHeaderSize;
    hdr.unpackedSize = static_cast<uint32_t>(plainSize);
    uint8_t* file = plain;
    size_t fileSize = kHeaderSize + plainSize;
    bool ok = true;
    if (compress) {
        hdr.crc = static_cast<uint32_t>(crc32(0L, plain, static_cast<uInt>(plainSize)));
        uLongf packedLen = compressBound(static_cast<uLong>(plainSize));
        file = static_cast<uint8_t*>(std::malloc(kHeaderSize + packedLen));
        ok = file != nullptr && compress2(file + kHeaderSize, &packedLen, plain,
                                          static_cast<uLong>(plainSize), Z_DEFAULT_COMPRESSION) == Z_OK;
        hdr.flags = kFlagCompressed;
        hdr.packedSize = static_cast<uint32_t>(packedLen);
        fileSize = kHeaderSize + packedLen;
    } else {
        hdr.crc = static_cast<uint32_t>(crc32(0L, plain + kHeaderSize, static_cast<uInt>(plainSize)));
    }
    if (ok) {
        encodeHeader(hdr, file);
        ok = storeOnce(out, file, fileSize, false, sync);
    }
    if (ok && target != nullptr) {
        ok = std::rename(out.c_str(), target->c_str()) == 0;
        if (ok && sync)
            syncDirectory(dir);
    }
    if (file != plain)
        std::free(file);
    std::free(plain);
    return ok;
}

// The container as plain bytes in `dest`; with a `temp`, written there first
// and renamed onto dest.
bool leastRead(const std::string& container, const std::string& dest, const std::string* temp,
               bool sync, const std::string& dir) {
    size_t fileSize = 0;
    uint8_t* file = loadOnce(container, 0, &fileSize);
    if (file == nullptr)
        return false;

    bool ok = fileSize >= kHeaderSize;
    const t_retronDataHdr hdr = ok ? decodeHeader(file) : t_retronDataHdr{};
    ok = ok && hdr.magic == kMagic && hdr.version <= kVersion && hdr.dataOffset <= fileSize;
    const uint8_t* plain = nullptr;
    uint8_t* inflated = nullptr;
    if (ok && (hdr.flags & kFlagCompressed)) {
        inflated = static_cast<uint8_t*>(std::malloc(hdr.unpackedSize + 1u));
        uLongf len = hdr.unpackedSize;
        ok = inflated != nullptr && hdr.packedSize <= fileSize - hdr.dataOffset &&
             uncompress(inflated, &len, file + hdr.dataOffset, hdr.packedSize) == Z_OK &&
             len == hdr.unpackedSize;
        plain = inflated;
    } else if (ok) {
        ok = hdr.unpackedSize <= fileSize - hdr.dataOffset;
        plain = file + hdr.dataOffset;
    }
    ok = ok && static_cast<uint32_t>(crc32(0L, plain, hdr.unpackedSize)) == hdr.crc;
    if (ok && temp == nullptr) {
        ok = storeOnce(dest, plain, hdr.unpackedSize, false, sync);
    } else if (ok) {
        ok = storeOnce(*temp, plain, hdr.unpackedSize, true, sync) &&
             std::rename(temp->c_str(), dest.c_str()) == 0;
        if (!ok)
            unlink(temp->c_str());
        else if (sync)
            syncDirectory(dir);
    }
    std::free(inflated);
    std::free(file);
    return ok;
}

bool fileHolds(const std::string& name, const std::vector<uint8_t>& data) {
    size_t size = 0;
    uint8_t* bytes = loadOnce(name, 0, &size);
    const bool same = bytes != nullptr && size == data.size() &&
                      std::memcmp(bytes, data.data(), size) == 0;
    std::free(bytes);
    return same;
}

bool containerHolds(const std::string& name, const std::vector<uint8_t>& data) {
    uint8_t* block = nullptr;
    int32_t length = 0;
    const int32_t status = cRetronData(name.c_str()).read(&block, &length);
    const bool same = status == RETRON_OK && static_cast<size_t>(length) == data.size() &&
                      std::memcmp(block, data.data(), data.size()) == 0;
    std::free(block);
    return same;
}

// Writes a file's dirty pages out, untimed. On a disk, a way that leaves its
// output unsynced would otherwise hand that write-back to the next fsync,
// which may be another way's.
void settle(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fdatasync(fd);
        close(fd);
    }
}

// One way of doing a case's job on its own files: `prepare` (untimed) sets
// the files up for the next round, `once` is the timed conversion, `after`
// (untimed) leaves nothing for the next way to pay for, `proves` checks the
// output.
struct Job {
    std::function<bool()> prepare;
    std::function<const char*()> once;
    std::function<void()> after;
    std::function<bool()> proves;
    std::vector<std::string> files;
};

Job writeJob(const Case& c, Impl impl, const cScratchDir& dir,
             const std::shared_ptr<const std::vector<uint8_t>>& data) {
    const std::string target = dir.file(c.tag() + "." + implName(impl) + ".srm");
    const std::string out = dir.file(c.tag() + "." + implName(impl) + ".rtn");
    const bool compress = c.compress;
    const std::string where = dir.path();
    Job job;
    // A save has long been on the disk when it is converted.
    job.prepare = [=] {
        const bool ok = putFile(target, data->data(), data->size()) &&
                        (unlink(out.c_str()) == 0 || errno == ENOENT);
        settle(target);
        return ok;
    };
    if (impl == Impl::codec) {
        job.once = [=]() -> const char* {
            const int32_t status = cRetronData(target.c_str()).write(target.c_str(), compress);
            return status == RETRON_OK ? nullptr : retronStatusMessage(status);
        };
    } else {
        const bool rename = impl != Impl::least;
        const bool sync = impl == Impl::leastSync;
        job.once = [=]() -> const char* {
            return leastWrite(target, out, rename ? &target : nullptr, compress, sync, where)
                       ? nullptr
                       : "the least work failed";
        };
    }
    const std::string result = impl == Impl::least ? out : target;
    job.after = [=] { settle(result); };
    job.proves = [=] { return containerHolds(result, *data); };
    job.files = {target, out, target + ".sav"};
    return job;
}

Job readJob(const Case& c, Impl impl, const cScratchDir& dir,
            const std::shared_ptr<const std::vector<uint8_t>>& data) {
    const std::string container = dir.file(c.tag() + "." + implName(impl) + ".srm");
    const std::string dest = dir.file(c.tag() + "." + implName(impl) + ".out");
    const std::string temp = dest + ".tmp";
    const bool compress = c.compress;
    const std::string where = dir.path();
    Job job;
    // The container stays as it is; the destination exists in every round.
    job.prepare = [=] {
        struct stat st;
        if (stat(container.c_str(), &st) == 0)
            return true;
        return cRetronData(container.c_str())
                       .write(data->data(), static_cast<int32_t>(data->size()), compress) ==
                   RETRON_OK &&
               putFile(dest, data->data(), data->size());
    };
    if (impl == Impl::codec) {
        job.once = [=]() -> const char* {
            const int32_t status = cRetronData(container.c_str()).read(dest.c_str());
            return status == RETRON_OK ? nullptr : retronStatusMessage(status);
        };
    } else {
        const bool viaTemp = impl != Impl::least;
        const bool sync = impl == Impl::leastSync;
        job.once = [=]() -> const char* {
            return leastRead(container, dest, viaTemp ? &temp : nullptr, sync, where)
                       ? nullptr
                       : "the least work failed";
        };
    }
    job.after = [=] { settle(dest); };
    job.proves = [=] { return fileHolds(dest, *data); };
    job.files = {container, dest, temp};
    return job;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// All four ways in every iteration, in an order that turns each round, so
// that load from elsewhere and the state each one leaves behind fall on all
// of them alike. The iteration time is the codec's; the least work's times
// and the ratios are counters.
void benchCase(benchmark::State& state, Case c, const cScratchDir* dir) {
    const auto data = std::make_shared<const std::vector<uint8_t>>(makeData(c.kind, c.size));
    std::vector<Job> jobs;
    for (Impl impl : kImpls)
        jobs.push_back(c.op == Op::write ? writeJob(c, impl, *dir, data)
                                         : readJob(c, impl, *dir, data));
    auto cleanUp = [&] {
        for (const Job& job : jobs)
            for (const std::string& f : job.files)
                unlink(f.c_str());
    };

    // One untimed round first: it warms the allocator and proves every output.
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].prepare() || jobs[i].once() != nullptr || !jobs[i].proves()) {
            state.SkipWithError((std::string(implName(kImpls[i])) + ": wrong output").c_str());
            cleanUp();
            return;
        }
    }

    double total[std::size(kImpls)] = {};
    size_t round = 0;
    for (auto _ : state) {
        double codecTime = 0;
        for (size_t k = 0; k < jobs.size(); ++k) {
            const size_t i = (round + k) % jobs.size();
            if (!jobs[i].prepare()) {
                state.SkipWithError("cannot set up the files for the next round");
                cleanUp();
                return;
            }
            const auto start = Clock::now();
            const char* failure = jobs[i].once();
            const double t = seconds(Clock::now() - start);
            if (failure != nullptr) {
                state.SkipWithError(failure);
                cleanUp();
                return;
            }
            jobs[i].after();
            total[i] += t;
            if (kImpls[i] == Impl::codec)
                codecTime = t;
        }
        state.SetIterationTime(codecTime);
        ++round;
    }
    cleanUp();

    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size));
    using benchmark::Counter;
    for (size_t i = 1; i < jobs.size(); ++i) {
        const std::string name = implName(kImpls[i]);
        state.counters[name + "_us"] = Counter(total[i] * 1e6, Counter::kAvgIterations);
        state.counters["x_" + name] = total[i] > 0 ? total[0] / total[i] : 0;
    }
}

template <class... Args>
std::string format(const char* fmt, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    return line;
}

double smallest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

double largest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// The console output, and then one row per case: the codec's time and its
// ratio to each kind of least work, as the median over the repetitions with
// the smallest and largest beside it.
class cRatioReporter : public benchmark::ConsoleReporter {
public:
    cRatioReporter(OutputOptions options, std::vector<Case> cases, std::string scratch,
                   bool ramBacked)
        : ConsoleReporter(options), cases(std::move(cases)), scratch(std::move(scratch)),
          ramBacked(ramBacked) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            if (run.repetitions > repetitions)
                repetitions = static_cast<int>(run.repetitions);
            std::string statistic;
            if (run.run_type == Run::RT_Aggregate)
                statistic = run.aggregate_name;
            else if (run.repetitions <= 1)
                statistic = "single";
            else
                continue;
            Figures& f = figures[run.run_name.function_name];
            auto counter = [&](const std::string& name) {
                const auto it = run.counters.find(name);
                return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
            };
            const char* const statistics[] = {"median", "min", "max"};
            for (int s = 0; s < 3; ++s) {
                if (statistic != statistics[s] && statistic != "single")
                    continue;
                f.ratio[0][s] = counter("x_least");
                f.ratio[1][s] = counter("x_least_rename");
                f.ratio[2][s] = counter("x_least_sync");
                if (s == 0) {
                    f.codec = run.GetAdjustedRealTime();
                    f.least = counter("least_us");
                    f.seen = true;
                }
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& o = GetOutputStream();
        o << format("\nCodec / least work, paired in every iteration: median of %d repetition%s"
                    " [smallest-largest]\n",
                    repetitions, repetitions == 1 ? "" : "s")
          << "scratch directory: " << scratch << "\n"
          << format("%-5s %-6s %-6s %5s %10s %10s  %-19s %-19s %-19s %s\n", "job", "pay", "data",
                    "size", "codec[us]", "least[us]", "/least", "/least_rename", "/least_sync",
                    "goal");
        for (const Case& c : cases) {
            const auto it = figures.find(c.name());
            if (it == figures.end() || !it->second.seen)
                continue;
            const Figures& f = it->second;
            o << format("%-5s %-6s %-6s %5s %10.1f %10.1f  ", c.op == Op::write ? "write" : "read",
                        c.compress ? "zlib" : "stored", dataKindName(c.kind),
                        sizeLabel(c.size).c_str(), f.codec, f.least);
            for (const auto& r : f.ratio)
                o << format("%-19s ", format("%.3f [%.2f-%.2f]", r[0], r[1], r[2]).c_str());
            if (ramBacked && c.size >= (1u << 20))
                o << (f.ratio[0][0] <= 1.05 ? "ok" : "MISSED (> 1.05)");
            o << "\n";
        }
        o << (ramBacked ? "goal: codec/least at most 1.05 from 1 MiB up\n"
                        : "goal: judged in RAM only; on a disk the fsync of the file and its"
                          " directory, which the codec does, is matched by /least_sync\n");
        o.flush();
    }

private:
    struct Figures {
        bool seen = false;
        double codec = 0, least = 0;
        double ratio[3][3] = {};  // least, least_rename, least_sync by median, min, max
    };
    std::vector<Case> cases;
    std::string scratch;
    bool ramBacked;
    std::map<std::string, Figures> figures;
    int repetitions = 1;
};

}  // namespace

int main(int argc, char** argv) {
    // Only the console gets the ratio table; other formats stay as the library makes them.
    bool console = true;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 &&
            std::strcmp(argv[i] + 19, "console") != 0)
            console = false;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const std::string base = scratchBase();
    const cScratchDir dir(base);
    if (!dir.ok()) {
        std::fprintf(stderr, "quorvane_bench_codec: cannot make a scratch directory in %s\n",
                     base.c_str());
        return 1;
    }
    const std::string fsName = fileSystemName(dir.path());
    const std::string scratch = dir.path() + " (" + fsName + ")";
    benchmark::AddCustomContext("scratch directory", scratch);

    std::vector<Case> cases;
    for (Op op : {Op::write, Op::read})
        for (bool compress : {true, false})
            for (DataKind kind : kKinds)
                for (size_t size : kSizes)
                    cases.push_back(Case{op, compress, kind, size});
    for (const Case& c : cases)
        benchmark::RegisterBenchmark(c.name().c_str(), benchCase, c, &dir)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", smallest)
            ->ComputeStatistics("max", largest);

    if (console) {
        cRatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular,
                                cases, scratch, fsName == "tmpfs" || fsName == "ramfs");
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
