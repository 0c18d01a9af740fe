// What the quorvane-cli tests share: the built program run on real files in
// a scratch folder, and the bytes they are judged by.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "RetronData.h"
#include "test_files.h"

namespace clitest {

namespace fs = std::filesystem;

using Bytes = std::string;  // binary-safe

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline Bytes slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Long runs of 0x00 and 0xFF with random stretches between, as saves look.
inline Bytes saveLike(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(size);
    while (b.size() < size) {
        const size_t run = 16 + rng() % 2048;
        const int kind = static_cast<int>(rng() % 3);
        for (size_t i = 0; i < run && b.size() < size; ++i)
            b.push_back(kind == 0 ? '\0' : kind == 1 ? '\xff' : static_cast<char>(rng()));
    }
    return b;
}

inline uint32_t crcOf(const Bytes& b) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

inline void putLe(Bytes& b, size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        const char* program = std::getenv("QUORVANE_CLI");
        ASSERT_NE(program, nullptr) << "QUORVANE_CLI names the program under test";
        cli = program;
        std::string pattern = (fs::temp_directory_path() / "quorvane-cli-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        root = pattern;
        // The program's streams and reference files live beside the tree, not in it.
        side = root + ".side";
        fs::create_directory(side);
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove_all(side, ec);
    }

    std::string at(const std::string& rel) const { return root + "/" + rel; }

    void put(const std::string& rel, const Bytes& data) {
        const fs::path p = at(rel);
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        ASSERT_TRUE(out.good()) << rel;
    }

    Bytes get(const std::string& rel) const { return slurp(at(rel)); }

    bool exists(const std::string& rel) const {
        struct stat st;
        return lstat(at(rel).c_str(), &st) == 0;
    }

    // What "Write as Retron 5 file" makes of these bytes.
    Bytes container(const Bytes& plain, bool compress = true) {
        const std::string scratch = side + "/reference";
        {
            std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
            out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
        }
        cRetronData codec(scratch.c_str());
        EXPECT_EQ(codec.write(scratch.c_str(), compress), RETRON_OK);
        Bytes b = slurp(scratch);
        fs::remove(scratch);
        return b;
    }

    // Runs the program in the scratch folder; stdin is empty. `inChild` runs
    // in the child just before the program starts, its streams already set.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               rlim_t fileSizeLimit = RLIM_INFINITY,
               const std::function<bool()>& interruptOnceTrue = {},
               const std::function<void()>& inChild = {}) {
        const std::string outFile = side + "/stdout";
        const std::string errFile = side + "/stderr";
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(cli.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(root.c_str()) != 0)
                _exit(126);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            if (fileSizeLimit != RLIM_INFINITY) {
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (inChild)
                inChild();
            execv(cli.c_str(), argv.data());
            _exit(127);
        }
        Result r;
        int status = 0;
        // A signal before the program has begun its work would only test
        // the default action, so the caller says when the work is under way.
        bool ended = false;
        if (pid > 0 && interruptOnceTrue) {
            for (;;) {
                const pid_t got = waitpid(pid, &status, WNOHANG);
                if (got != 0) {
                    ended = got == pid;
                    break;
                }
                if (interruptOnceTrue()) {
                    kill(pid, SIGINT);
                    break;
                }
                usleep(500);
            }
        }
        if (pid < 0 || (!ended && waitpid(pid, &status, 0) != pid)) {
            ADD_FAILURE() << "could not run " << cli;
            return r;
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(outFile);
        r.err = slurp(errFile);
        return r;
    }

    static size_t lines(const std::string& text) {
        size_t n = 0;
        for (char c : text)
            n += c == '\n';
        return n;
    }

    std::string cli;
    std::string root;
    std::string side;
};

using quorvanetest::treeOf;

// A uid that no process runs as, so that a limit on its processes counts only
// the program's own threads; 0 when none is free.
inline uid_t idleUid() {
    std::set<uid_t> busy;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        struct stat st;
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().native()[0])) &&
            stat(e.path().c_str(), &st) == 0)
            busy.insert(st.st_uid);
    }
    for (uid_t uid = 47011; uid < 47111; ++uid)
        if (busy.count(uid) == 0)
            return uid;
    return 0;
}

}  // namespace clitest
