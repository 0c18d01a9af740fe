// Helper of the quorvane-cli benchmark: makes the library of saves, and times
// the bare zlib work the CLI does for them, on one thread.
//
//   benchwork gen DIR COUNT SEED   COUNT save-like files of 8 to 128 KiB in DIR/NN/
//   benchwork zlib DIR ROUNDS [THREADS]
//                                  seconds of crc32+compress2 and of
//                                  uncompress+crc32 over every file in DIR (best
//                                  round), on THREADS threads (default 1): the
//                                  machine's own ceiling for the speed-up
//   benchwork least DIR SCRATCH ROUNDS
//                                  the same work inside a plain loop of file I/O:
//                                  one read of each input, one write of each output
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

int zlibWork(const std::string& dir, int rounds, unsigned threads) {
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
    auto packOne = [&](size_t i, std::vector<Bytef>&) {
        const auto* src = reinterpret_cast<const Bytef*>(files[i].data());
        const uLong n = files[i].size();
        sink += crc32(0L, src, static_cast<uInt>(n));
        packedLen[i] = packed[i].size();
        if (compress2(packed[i].data(), &packedLen[i], src, n, Z_DEFAULT_COMPRESSION) != Z_OK)
            failed = true;
    };
    auto unpackOne = [&](size_t i, std::vector<Bytef>& plain) {
        uLongf len = files[i].size();
        plain.resize(len);
        if (uncompress(plain.data(), &len, packed[i].data(), packedLen[i]) != Z_OK)
            failed = true;
        sink += crc32(0L, plain.data(), static_cast<uInt>(len));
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
// temporary, no sync; the floor under any converter of files.
int leastWork(const std::string& dir, const std::string& scratch, int rounds) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            names.push_back(e.path().string());
    fs::create_directories(scratch + "/c");
    fs::create_directories(scratch + "/p");
    std::vector<Bytef> in, out;
    Bytef header[24] = {};
    double bestWrite = 1e9, bestRead = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < names.size(); ++i) {
            if (!loadAll(names[i], in))
                return 1;
            crc32(0L, in.data(), static_cast<uInt>(in.size()));
            uLongf len = compressBound(in.size());
            out.resize(len);
            if (compress2(out.data(), &len, in.data(), in.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
                return 1;
            header[8] = static_cast<Bytef>(in.size());  // enough to tell the size back
            header[9] = static_cast<Bytef>(in.size() >> 8);
            header[10] = static_cast<Bytef>(in.size() >> 16);
            if (!storeAll(scratch + "/c/" + std::to_string(i), header, 24, out.data(), len))
                return 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < names.size(); ++i) {
            if (!loadAll(scratch + "/c/" + std::to_string(i), in))
                return 1;
            uLongf len = in[8] | (in[9] << 8) | (in[10] << 16);
            out.resize(len);
            if (uncompress(out.data(), &len, in.data() + 24, in.size() - 24) != Z_OK)
                return 1;
            crc32(0L, out.data(), static_cast<uInt>(len));
            if (!storeAll(scratch + "/p/" + std::to_string(i), out.data(), len, out.data(), 0))
                return 1;
        }
        auto t2 = std::chrono::steady_clock::now();
        bestWrite = std::min(bestWrite, std::chrono::duration<double>(t1 - t0).count());
        bestRead = std::min(bestRead, std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("%.6f %.6f\n", bestWrite, bestRead);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen" && argc == 5)
        return gen(argv[2], std::atoi(argv[3]), static_cast<unsigned>(std::atoi(argv[4])));
    if (cmd == "zlib" && (argc == 4 || argc == 5))
        return zlibWork(argv[2], std::max(1, std::atoi(argv[3])),
                        argc == 5 ? static_cast<unsigned>(std::max(1, std::atoi(argv[4]))) : 1u);
    if (cmd == "least" && argc == 5)
        return leastWork(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
    std::fprintf(stderr, "usage: benchwork gen DIR COUNT SEED | zlib DIR ROUNDS [THREADS] | least DIR SCRATCH ROUNDS\n");
    return 2;
}
