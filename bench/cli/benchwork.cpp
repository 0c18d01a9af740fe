// Helper of the quorvane-cli benchmarks: makes their inputs, and times
// the bare zlib work and the least durable file work the CLI does for them.
//
//   benchwork gen DIR COUNT SEED   COUNT save-like files of 8 to 128 KiB in DIR/NN/
//   benchwork zlib DIR ROUNDS [THREADS]
//                                  seconds of crc32+compress2 and of
//                                  uncompress+crc32 over every file in DIR (best
//                                  round), on THREADS threads (default 1): the
//                                  machine's own ceiling for the speed-up
//   benchwork libdeflate DIR ROUNDS [THREADS]
//                                  the same with libdeflate's crc32 and, for the
//                                  read, libdeflate_zlib_decompress (a write still
//                                  needs compress2's bytes)
//   benchwork least DIR SCRATCH ROUNDS [THREADS]
//                                  the zlib work inside a plain loop of file I/O:
//                                  one read of each input, one write of each output,
//                                  on THREADS threads taking the next file
//   benchwork durable write DIR THREADS
//                                  the least work as durable as `write -r DIR`:
//                                  every work file NAME.sav, one syncfs, every
//                                  rename onto NAME, one syncfs
//   benchwork durable read DIR OUT THREADS
//                                  the least work as durable as `read -r -o OUT DIR`:
//                                  every output, then one syncfs
//                                  (both print the seconds of each phase)
//   benchwork bigsave FILE SIZE SEED
//                                  one save-like file of SIZE bytes, made in chunks
//   benchwork pack PLAIN CONTAINER  the compressed container of PLAIN, made in chunks
//   benchwork zeros CONTAINER SIZE  the compressed container of SIZE zero bytes
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Long runs of 0x00 and 0xFF with random stretches: what battery saves look like.
std::string saveLike(size_t size, std::mt19937& rng) {
    std::string b;
    b.reserve(size);
    while (b.size() < size) {
        const size_t run = 16 + rng() % 4096;
        const unsigned kind = rng() % 4;
        for (size_t i = 0; i < run && b.size() < size; ++i)
            b.push_back(kind == 0 ? '\0' : kind == 1 ? '\xff' : static_cast<char>(rng()));
    }
    return b;
}

int gen(const std::string& dir, int count, unsigned seed) {
    std::mt19937 rng(seed);
    const size_t sizes[] = {8 << 10, 16 << 10, 32 << 10, 64 << 10, 128 << 10};
    for (int i = 0; i < count; ++i) {
        char sub[16], name[32];
        std::snprintf(sub, sizeof sub, "%02d", i / 100);
        std::snprintf(name, sizeof name, "save%04d.srm", i);
        const fs::path p = fs::path(dir) / sub / name;
        fs::create_directories(p.parent_path());
        const std::string bytes = saveLike(sizes[rng() % 5], rng);
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}

int zlibWork(const std::string& dir, int rounds, unsigned threads, bool withLibdeflate) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        files.push_back(s.str());
    }
    std::vector<std::vector<Bytef>> packed(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        packed[i].resize(compressBound(files[i].size()));
    std::vector<uLongf> packedLen(files.size());
    std::atomic<unsigned long> sink{0};
    std::atomic<bool> failed{false};

    auto pass = [&](auto&& one) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                std::vector<Bytef> scratch;
                for (size_t i; (i = next.fetch_add(1)) < files.size();)
                    one(i, scratch);
            });
        for (auto& t : pool)
            t.join();
    };
    auto crcOf = [&](const Bytef* p, size_t n) {
        return withLibdeflate ? libdeflate_crc32(0, p, n) : crc32(0L, p, static_cast<uInt>(n));
    };
    auto packOne = [&](size_t i, std::vector<Bytef>&) {
        const auto* src = reinterpret_cast<const Bytef*>(files[i].data());
        const uLong n = files[i].size();
        sink += crcOf(src, n);
        packedLen[i] = packed[i].size();
        if (compress2(packed[i].data(), &packedLen[i], src, n, Z_DEFAULT_COMPRESSION) != Z_OK)
            failed = true;
    };
    auto unpackOne = [&](size_t i, std::vector<Bytef>& plain) {
        uLongf len = files[i].size();
        plain.resize(len);
        if (withLibdeflate) {
            thread_local libdeflate_decompressor* d = libdeflate_alloc_decompressor();
            if (libdeflate_zlib_decompress(d, packed[i].data(), packedLen[i], plain.data(), len, nullptr) !=
                LIBDEFLATE_SUCCESS)
                failed = true;
        } else if (uncompress(plain.data(), &len, packed[i].data(), packedLen[i]) != Z_OK) {
            failed = true;
        }
        sink += crcOf(plain.data(), len);
    };

    double bestWrite = 1e9, bestRead = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        pass(packOne);
        auto t1 = std::chrono::steady_clock::now();
        pass(unpackOne);
        auto t2 = std::chrono::steady_clock::now();
        bestWrite = std::min(bestWrite, std::chrono::duration<double>(t1 - t0).count());
        bestRead = std::min(bestRead, std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("%.6f %.6f\n", bestWrite, bestRead);
    return failed || sink == 0 ? 1 : 0;  // the sum keeps the CRCs from being optimised away
}

bool loadAll(const std::string& path, std::vector<Bytef>& into) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    into.resize(static_cast<size_t>(st.st_size));
    const bool ok = read(fd, into.data(), into.size()) == static_cast<ssize_t>(into.size());
    close(fd);
    return ok;
}

bool storeAll(const std::string& path, const Bytef* a, size_t an, const Bytef* b, size_t bn) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, a, an) == static_cast<ssize_t>(an);
    ok = ok && write(fd, b, bn) == static_cast<ssize_t>(bn);
    return close(fd) == 0 && ok;
}

// Both directions as one plain program would do them: no work file, no
// temporary, no sync; the floor under any converter of files. On THREADS
// threads, each taking the next file.
int leastWork(const std::string& dir, const std::string& scratch, int rounds, unsigned threads) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            names.push_back(e.path().string());
    fs::create_directories(scratch + "/c");
    fs::create_directories(scratch + "/p");
    std::atomic<bool> failed{false};
    auto pass = [&](const std::function<bool(size_t, std::vector<Bytef>&, std::vector<Bytef>&)>& one) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                std::vector<Bytef> in, out;
                for (size_t i; !failed && (i = next.fetch_add(1)) < names.size();)
                    if (!one(i, in, out))
                        failed = true;
            });
        for (auto& t : pool)
            t.join();
    };
    auto writeOne = [&](size_t i, std::vector<Bytef>& in, std::vector<Bytef>& out) {
        Bytef header[24] = {};
        if (!loadAll(names[i], in))
            return false;
        crc32(0L, in.data(), static_cast<uInt>(in.size()));
        uLongf len = compressBound(in.size());
        out.resize(len);
        if (compress2(out.data(), &len, in.data(), in.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
            return false;
        header[8] = static_cast<Bytef>(in.size());  // enough to tell the size back
        header[9] = static_cast<Bytef>(in.size() >> 8);
        header[10] = static_cast<Bytef>(in.size() >> 16);
        return storeAll(scratch + "/c/" + std::to_string(i), header, 24, out.data(), len);
    };
    auto readOne = [&](size_t i, std::vector<Bytef>& in, std::vector<Bytef>& out) {
        if (!loadAll(scratch + "/c/" + std::to_string(i), in))
            return false;
        uLongf len = in[8] | (in[9] << 8) | (in[10] << 16);
        out.resize(len);
        if (uncompress(out.data(), &len, in.data() + 24, in.size() - 24) != Z_OK)
            return false;
        crc32(0L, out.data(), static_cast<uInt>(len));
        return storeAll(scratch + "/p/" + std::to_string(i), out.data(), len, out.data(), 0);
    };
    double bestWrite = 1e9, bestRead = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        pass(writeOne);
        auto t1 = std::chrono::steady_clock::now();
        pass(readOne);
        auto t2 = std::chrono::steady_clock::now();
        bestWrite = std::min(bestWrite, std::chrono::duration<double>(t1 - t0).count());
        bestRead = std::min(bestRead, std::chrono::duration<double>(t2 - t1).count());
    }
    if (failed)
        return 1;
    std::printf("%.6f %.6f\n", bestWrite, bestRead);
    return 0;
}

// ---- the least durable work ------------------------------------------------

// The container header as codec/RetronFormat.h lays it out, little-endian.
void putLe32(Bytef* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<Bytef>(v >> (8 * i));
}
uint32_t getLe32(const Bytef* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void encodeHeader(Bytef h[24], uint32_t unpacked, uint32_t packed, uint32_t crc) {
    std::memcpy(h, "RTN5", 4);
    h[4] = 1, h[5] = 0;  // version
    h[6] = 1, h[7] = 0;  // flags: compressed
    putLe32(h + 8, unpacked);
    putLe32(h + 12, packed);
    putLe32(h + 16, 24);  // data offset
    putLe32(h + 20, crc);
}

// Large files come in several reads and go out in several writes.
bool loadWhole(const std::string& path, std::vector<Bytef>& into) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    into.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = read(fd, into.data() + done, into.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == into.size();
}

bool writeAll(int fd, const Bytef* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool storeWhole(const std::string& path, const Bytef* a, size_t an, const Bytef* b, size_t bn) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, a, an) && writeAll(fd, b, bn);
    return close(fd) == 0 && ok;
}

bool syncFolderFs(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = syncfs(fd) == 0;
    close(fd);
    return ok;
}

// Runs one(i) for every i below n on `threads` threads; false if any failed.
// Spread: each thread takes the next index, which evens out the sizes. In
// runs: each takes a run of its own; the names are sorted, so the threads
// mostly stay in different folders, and renames, which take turns on their
// folder's lock, do not queue up behind one another.
enum class Split { spread, runs };
bool onThreads(size_t n, unsigned threads, Split split, const std::function<bool(size_t)>& one) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            if (split == Split::spread) {
                for (size_t i; !failed && (i = next.fetch_add(1)) < n;)
                    if (!one(i))
                        failed = true;
                return;
            }
            const size_t end = n * (t + 1) / threads;
            for (size_t i = n * t / threads; !failed && i < end; ++i)
                if (!one(i))
                    failed = true;
        });
    for (auto& t : pool)
        t.join();
    return !failed;
}

std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

double since(std::chrono::steady_clock::time_point& t) {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
}

int durableWrite(const std::string& dir, unsigned threads) {
    auto t = std::chrono::steady_clock::now();
    const std::vector<std::string> names = filesUnder(dir);
    const bool filled = onThreads(names.size(), threads, Split::spread, [&](size_t i) {
        thread_local std::vector<Bytef> in, out;
        if (!loadWhole(names[i], in))
            return false;
        const auto crc = static_cast<uint32_t>(crc32(0L, in.data(), static_cast<uInt>(in.size())));
        uLongf len = compressBound(in.size());
        out.resize(len);
        if (compress2(out.data(), &len, in.data(), in.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
            return false;
        Bytef header[24];
        encodeHeader(header, static_cast<uint32_t>(in.size()), static_cast<uint32_t>(len), crc);
        return storeWhole(names[i] + ".sav", header, 24, out.data(), len);
    });
    const double fill = since(t);
    if (!filled || !syncFolderFs(dir))
        return 1;
    const double sync1 = since(t);
    const bool renamed = onThreads(names.size(), threads, Split::runs, [&](size_t i) {
        return std::rename((names[i] + ".sav").c_str(), names[i].c_str()) == 0;
    });
    const double rename = since(t);
    if (!renamed || !syncFolderFs(dir))
        return 1;
    std::printf("fill %.6f syncfs %.6f rename %.6f syncfs %.6f\n", fill, sync1, rename, since(t));
    return 0;
}

int durableRead(const std::string& dir, const std::string& outDir, unsigned threads) {
    auto t = std::chrono::steady_clock::now();
    const std::vector<std::string> names = filesUnder(dir);
    fs::create_directories(outDir);
    const bool written = onThreads(names.size(), threads, Split::spread, [&](size_t i) {
        thread_local std::vector<Bytef> in, out;
        if (!loadWhole(names[i], in) || in.size() < 24 || std::memcmp(in.data(), "RTN5", 4) != 0)
            return false;
        uLongf len = getLe32(in.data() + 8);
        const uint32_t packed = getLe32(in.data() + 12), offset = getLe32(in.data() + 16);
        if (offset > in.size() || packed > in.size() - offset)
            return false;
        out.resize(len);
        if (uncompress(out.data(), &len, in.data() + offset, packed) != Z_OK ||
            static_cast<uint32_t>(crc32(0L, out.data(), static_cast<uInt>(len))) != getLe32(in.data() + 20))
            return false;
        return storeWhole(outDir + "/" + fs::path(names[i]).filename().string(), out.data(), len, nullptr, 0);
    });
    const double fill = since(t);
    if (!written || !syncFolderFs(outDir))
        return 1;
    std::printf("fill %.6f syncfs %.6f\n", fill, since(t));
    return 0;
}

// ---- the memory cases' inputs ----------------------------------------------

// saveLike's runs, handed out a chunk at a time.
class SaveStream {
public:
    explicit SaveStream(unsigned seed) : rng_(seed) {}
    void fill(Bytef* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (left_ == 0) {
                left_ = 16 + rng_() % 4096;
                kind_ = rng_() % 4;
            }
            p[i] = kind_ == 0 ? 0x00 : kind_ == 1 ? 0xFF : static_cast<Bytef>(rng_());
            --left_;
        }
    }

private:
    std::mt19937 rng_;
    size_t left_ = 0;
    unsigned kind_ = 0;
};

constexpr size_t kChunk = 1 << 20;

int bigSave(const std::string& file, size_t size, unsigned seed) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    SaveStream source(seed);
    std::vector<Bytef> chunk(kChunk);
    bool ok = true;
    for (size_t done = 0; ok && done < size; done += chunk.size()) {
        const size_t n = std::min(chunk.size(), size - done);
        source.fill(chunk.data(), n);
        ok = writeAll(fd, chunk.data(), n);
    }
    return close(fd) == 0 && ok ? 0 : 1;
}

// Deflates `size` bytes from next(p, n) into a container; the header goes in last.
int packStream(const std::string& container, uint64_t size, const std::function<bool(Bytef*, size_t)>& next) {
    if (size >= 0x80000000ull)
        return 1;
    const int fd = open(container.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        return 1;
    std::vector<Bytef> in(kChunk), out(kChunk);
    Bytef header[24] = {};
    bool ok = writeAll(fd, header, 24);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t packed = 0, done = 0;
    int rc = Z_OK;
    while (ok && rc != Z_STREAM_END) {
        const bool last = size - done <= in.size();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), size - done));
        ok = next(in.data(), n);
        crc = crc32(crc, in.data(), static_cast<uInt>(n));
        done += n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            const size_t have = out.size() - z.avail_out;
            packed += have;
            ok = ok && rc != Z_STREAM_ERROR && writeAll(fd, out.data(), have);
        } while (ok && z.avail_out == 0);
    }
    deflateEnd(&z);
    encodeHeader(header, static_cast<uint32_t>(size), static_cast<uint32_t>(packed), static_cast<uint32_t>(crc));
    ok = ok && packed < 0x80000000ull && pwrite(fd, header, 24, 0) == 24;
    return close(fd) == 0 && ok ? 0 : 1;
}

int packFile(const std::string& plain, const std::string& container) {
    const int fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 1;
    const int rc = packStream(container, static_cast<uint64_t>(st.st_size), [&](Bytef* p, size_t n) {
        for (size_t done = 0; done < n;) {
            const ssize_t r = read(fd, p + done, n - done);
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    });
    close(fd);
    return rc;
}

int packZeros(const std::string& container, uint64_t size) {
    return packStream(container, size, [](Bytef* p, size_t n) {
        std::memset(p, 0, n);
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen" && argc == 5)
        return gen(argv[2], std::atoi(argv[3]), static_cast<unsigned>(std::atoi(argv[4])));
    if ((cmd == "zlib" || cmd == "libdeflate") && (argc == 4 || argc == 5))
        return zlibWork(argv[2], std::max(1, std::atoi(argv[3])),
                        argc == 5 ? static_cast<unsigned>(std::max(1, std::atoi(argv[4]))) : 1u, cmd == "libdeflate");
    if (cmd == "least" && (argc == 5 || argc == 6))
        return leastWork(argv[2], argv[3], std::max(1, std::atoi(argv[4])),
                         argc == 6 ? static_cast<unsigned>(std::max(1, std::atoi(argv[5]))) : 1u);
    const auto threadsAt = [&](int i) { return static_cast<unsigned>(std::max(1, std::atoi(argv[i]))); };
    const std::string how = argc > 2 ? argv[2] : "";
    if (cmd == "durable" && how == "write" && argc == 5)
        return durableWrite(argv[3], threadsAt(4));
    if (cmd == "durable" && how == "read" && argc == 6)
        return durableRead(argv[3], argv[4], threadsAt(5));
    if (cmd == "bigsave" && argc == 5)
        return bigSave(argv[2], std::strtoull(argv[3], nullptr, 10), static_cast<unsigned>(std::atoi(argv[4])));
    if (cmd == "pack" && argc == 4)
        return packFile(argv[2], argv[3]);
    if (cmd == "zeros" && argc == 4)
        return packZeros(argv[2], std::strtoull(argv[3], nullptr, 10));
    std::fprintf(stderr,
                 "usage: benchwork gen DIR COUNT SEED | zlib DIR ROUNDS [THREADS] | least DIR SCRATCH ROUNDS\n"
                 "       | durable write DIR THREADS | durable read DIR OUT THREADS\n"
                 "       | bigsave FILE SIZE SEED | pack PLAIN CONTAINER | zeros CONTAINER SIZE\n");
    return 2;
}
