// Peak memory of one whole-file conversion, each measured in a fresh process.
//
// Without arguments: runs every case in a child of its own and prints one row
// per case, the growth of the peak resident set beside the bound a conversion
// has to stay within (for write: file size + compressBound + 1 MiB).
// Exits non-zero when a write goes over its bound or a case fails.
//
//   quorvane_bench_peak [size-in-bytes]
//   quorvane_bench_peak --case write|read save|random SIZE DIR   (one case, used by the above)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BenchData.h"
#include "BenchFiles.h"
#include "RetronData.h"

extern char** environ;

namespace {

// A field of /proc/self/status, in KiB; -1 when it cannot be read.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return std::strtol(line.c_str() + len + 1, nullptr, 10);
    return -1;
}

// Lets the peak start again from what is resident now, so that setting up
// the case does not count. False where the kernel does not offer it.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// Streams the plain bytes to the file, never holding more than a chunk.
bool streamPlainFile(const std::string& name, DataKind kind, size_t size) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr)
        return false;
    cDataSource source(kind);
    std::vector<uint8_t> chunk(64 << 10);
    bool ok = true;
    for (size_t done = 0; ok && done < size; done += chunk.size()) {
        const size_t n = size - done < chunk.size() ? size - done : chunk.size();
        source.fill(chunk.data(), n);
        ok = std::fwrite(chunk.data(), 1, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

long fileSize(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// One case in this process. The file is ready beforehand: the parent made it.
int runCase(const std::string& op, const std::string& kind, size_t size, const std::string& file) {
    const bool reset = resetPeak();
    const long before = reset ? statusKiB("VmRSS") : statusKiB("VmHWM");
    int32_t status;
    long boundBytes;
    if (op == "write") {
        status = cRetronData(file.c_str()).write(file.c_str(), true);
        boundBytes = static_cast<long>(size + compressBound(static_cast<uLong>(size)) + (1u << 20));
    } else {
        const long packed = fileSize(file);
        const std::string dest = file + ".plain";
        status = cRetronData(file.c_str()).read(dest.c_str());
        // Not a stated goal: the plain and the packed block, and the same slack.
        boundBytes = static_cast<long>(size) + packed + (1l << 20);
        unlink(dest.c_str());
    }
    const long after = statusKiB("VmHWM");
    if (status != RETRON_OK || before < 0 || after < 0) {
        std::fprintf(stderr, "%s %s: %s\n", op.c_str(), kind.c_str(),
                     status != RETRON_OK ? retronStatusMessage(status) : "no /proc/self/status");
        return 2;
    }
    const long grown = after - before;
    const long bound = boundBytes / 1024;
    const bool within = grown <= bound;
    std::printf("%-6s %-7s %8s %12ld %12ld %8.3f  %s%s\n", op.c_str(), kind.c_str(),
                sizeLabel(size).c_str(), grown, bound, static_cast<double>(grown) / bound,
                within ? "within" : "OVER", op == "read" ? " (reference)" : "");
    std::fflush(stdout);
    return within || op == "read" ? 0 : 1;
}

int spawnCase(const char* self, const std::string& op, DataKind kind, size_t size,
              const std::string& file) {
    const std::string sizeText = std::to_string(size);
    std::vector<std::string> args = {self, "--case", op, dataKindName(kind), sizeText, file};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::fflush(stdout);  // the child's row must come after what is printed so far
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        return 2;
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus))
        return 2;
    return WEXITSTATUS(wstatus);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--case") == 0)
        return runCase(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argv[5]);

    const size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (16u << 20);
    if (size == 0 || size >= 0x80000000u) {
        std::fprintf(stderr, "usage: quorvane_bench_peak [size in bytes, 1 to 2^31 - 1]\n");
        return 2;
    }
    const std::string base = scratchBase();
    const cScratchDir dir(base);
    if (!dir.ok()) {
        std::fprintf(stderr, "quorvane_bench_peak: cannot make a scratch directory in %s\n",
                     base.c_str());
        return 2;
    }

    std::printf("Peak resident memory of one conversion in a fresh process (KiB)%s\n",
                resetPeak() ? "" : " [no peak reset here: the start-up peak is included]");
    std::printf("%-6s %-7s %8s %12s %12s %8s\n", "job", "data", "size", "peak growth", "bound",
                "of bound");
    int worst = 0;
    for (const char* op : {"write", "read"})
        for (DataKind kind : {DataKind::random, DataKind::saveLike}) {
            const std::string file = dir.file(std::string(op) + "-" + dataKindName(kind) + ".srm");
            bool ready = streamPlainFile(file, kind, size);
            // Reading needs a container; making it here keeps it out of the child's peak.
            if (ready && std::strcmp(op, "read") == 0)
                ready = cRetronData(file.c_str()).write(file.c_str(), true) == RETRON_OK;
            const int rc = ready ? spawnCase(argv[0], op, kind, size, file) : 2;
            if (rc != 0)
                std::fprintf(stderr, "quorvane_bench_peak: %s %s failed (%d)\n", op,
                             dataKindName(kind), rc);
            worst = rc > worst ? rc : worst;
            unlink(file.c_str());
        }
    std::printf("bound: write = size + compressBound(size) + 1 MiB; "
                "read = size + packed size + 1 MiB\n");
    return worst;
}
