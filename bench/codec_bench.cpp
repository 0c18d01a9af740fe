// Times the codec's whole-file conversions beside the least work each job
// needs, in the same run, and ends with a table of the ratios codec / least.
//
// Each iteration is timed by hand (UseManualTime): between iterations the
// plain file has to be put back, and pausing the library's timer for that
// costs more than an 8 KiB conversion is worth measuring.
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

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// Runs `once` per iteration, timing only it; `prepare` runs untimed before.
template <class Prepare, class Once>
void timeIterations(benchmark::State& state, Prepare prepare, Once once) {
    for (auto _ : state) {
        if (!prepare()) {
            state.SkipWithError("cannot set up the files for the next iteration");
            return;
        }
        const auto start = Clock::now();
        const char* failure = once();
        const auto stop = Clock::now();
        if (failure != nullptr) {
            state.SkipWithError(failure);
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
}

void benchWrite(benchmark::State& state, Case c, Impl impl, const cScratchDir* dir) {
    const std::vector<uint8_t> data = makeData(c.kind, c.size);
    const std::string target = dir->file(c.tag() + "." + implName(impl) + ".srm");
    const std::string out = dir->file(c.tag() + "." + implName(impl) + ".rtn");
    const std::string* renameOnto = impl == Impl::least ? nullptr : &target;
    const bool sync = impl == Impl::leastSync;

    auto prepare = [&] {
        return putFile(target, data.data(), data.size()) &&
               (unlink(out.c_str()) == 0 || errno == ENOENT);
    };
    auto once = [&]() -> const char* {
        if (impl == Impl::codec) {
            const int32_t status = cRetronData(target.c_str()).write(target.c_str(), c.compress);
            return status == RETRON_OK ? nullptr : retronStatusMessage(status);
        }
        return leastWrite(target, out, renameOnto, c.compress, sync, dir->path())
                   ? nullptr
                   : "the least work failed";
    };

    // One untimed round first: it warms the allocator and proves the output.
    if (!prepare() || once() != nullptr ||
        !containerHolds(impl == Impl::least ? out : target, data)) {
        state.SkipWithError("the container written does not read back");
    } else {
        timeIterations(state, prepare, once);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size));
    unlink(target.c_str());
    unlink(out.c_str());
}

void benchRead(benchmark::State& state, Case c, Impl impl, const cScratchDir* dir) {
    const std::vector<uint8_t> data = makeData(c.kind, c.size);
    const std::string container = dir->file(c.tag() + "." + implName(impl) + ".srm");
    const std::string dest = dir->file(c.tag() + "." + implName(impl) + ".out");
    const std::string temp = dest + ".tmp";
    const std::string* viaTemp = impl == Impl::least ? nullptr : &temp;
    const bool sync = impl == Impl::leastSync;

    auto prepare = [] { return true; };
    auto once = [&]() -> const char* {
        if (impl == Impl::codec) {
            const int32_t status = cRetronData(container.c_str()).read(dest.c_str());
            return status == RETRON_OK ? nullptr : retronStatusMessage(status);
        }
        return leastRead(container, dest, viaTemp, sync, dir->path()) ? nullptr
                                                                      : "the least work failed";
    };

    // The destination exists from the start, as it does in every timed round.
    const bool made =
        cRetronData(container.c_str())
                .write(data.data(), static_cast<int32_t>(data.size()), c.compress) == RETRON_OK &&
        putFile(dest, data.data(), data.size());
    if (!made || once() != nullptr || !fileHolds(dest, data))
        state.SkipWithError("the plain file written does not hold the data");
    else
        timeIterations(state, prepare, once);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size));
    unlink(container.c_str());
    unlink(dest.c_str());
}

template <class... Args>
std::string format(const char* fmt, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    return line;
}

double minimum(const std::vector<double>& v) {
    double m = v.empty() ? 0.0 : v[0];
    for (double x : v)
        m = x < m ? x : m;
    return m;
}

// The console output, and then one row per job: the codec's time and its
// ratio to each kind of least work.
class cRatioReporter : public benchmark::ConsoleReporter {
public:
    cRatioReporter(OutputOptions options, std::vector<Case> cases, std::string scratch)
        : ConsoleReporter(options), cases(std::move(cases)), scratch(std::move(scratch)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const std::string& name = run.run_name.function_name;
            const double t = run.GetAdjustedRealTime();
            if (run.repetitions > repetitions)
                repetitions = static_cast<int>(run.repetitions);
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median")
                    medians[name] = t;
                else if (run.aggregate_name == "min")
                    minima[name] = t;
            } else if (run.repetitions <= 1) {
                medians[name] = t;
                minima[name] = t;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& o = GetOutputStream();
        o << format("\nCodec / least work: ratio of the medians of %d repetition%s"
                    " (ratio of the minima in brackets)\n",
                    repetitions, repetitions == 1 ? "" : "s")
          << "scratch directory: " << scratch << "\n"
          << format("%-6s %-7s %-7s %6s %11s %11s  %-15s %-15s %-15s %s\n", "job", "payload",
                    "data", "size", "codec[us]", "least[us]", "/least", "/least_rename",
                    "/least_sync", "goal");
        for (const Case& c : cases) {
            const std::string base = c.name() + "/";
            const auto codec = medians.find(base + "codec");
            if (codec == medians.end())
                continue;
            o << format("%-6s %-7s %-7s %6s %11.1f ", c.op == Op::write ? "write" : "read",
                        c.compress ? "zlib" : "stored", dataKindName(c.kind),
                        sizeLabel(c.size).c_str(), codec->second);
            const auto least = medians.find(base + "least");
            o << (least != medians.end() ? format("%11.1f  ", least->second) : format("%11s  ", "-"));
            double bareRatio = 0;
            for (Impl impl : {Impl::least, Impl::leastRename, Impl::leastSync}) {
                const std::string other = base + implName(impl);
                const auto m = medians.find(other);
                if (m == medians.end() || m->second <= 0) {
                    o << format("%-15s ", "-");
                    continue;
                }
                const double ratio = codec->second / m->second;
                if (impl == Impl::least)
                    bareRatio = ratio;
                const auto mc = minima.find(base + "codec");
                const auto mo = minima.find(other);
                const std::string cell =
                    mc != minima.end() && mo != minima.end() && mo->second > 0
                        ? format("%.3f (%.3f)", ratio, mc->second / mo->second)
                        : format("%.3f", ratio);
                o << format("%-15s ", cell.c_str());
            }
            if (c.size >= (1u << 20) && bareRatio > 0)
                o << (bareRatio <= 1.05 ? "ok" : "MISSED (> 1.05)");
            o << "\n";
        }
        o.flush();
    }

private:
    std::vector<Case> cases;
    std::string scratch;
    std::map<std::string, double> medians;
    std::map<std::string, double> minima;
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
    const std::string scratch = dir.path() + " (" + fileSystemName(dir.path()) + ")";
    benchmark::AddCustomContext("scratch directory", scratch);

    std::vector<Case> cases;
    for (Op op : {Op::write, Op::read})
        for (bool compress : {true, false})
            for (DataKind kind : kKinds)
                for (size_t size : kSizes)
                    cases.push_back(Case{op, compress, kind, size});
    for (const Case& c : cases)
        for (Impl impl : kImpls) {
            const std::string name = c.name() + "/" + implName(impl);
            auto* b = c.op == Op::write
                          ? benchmark::RegisterBenchmark(name.c_str(), benchWrite, c, impl, &dir)
                          : benchmark::RegisterBenchmark(name.c_str(), benchRead, c, impl, &dir);
            b->UseManualTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
        }

    if (console) {
        cRatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular,
                                cases, scratch);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
