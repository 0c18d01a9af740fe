// The scratch directory of a benchmark run and the untimed file chores.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// QUORVANE_BENCH_DIR, else RAM (/dev/shm), else TMPDIR, else /tmp.
// A directory named on purpose is taken as it is: a typo must not move the run elsewhere.
inline std::string scratchBase() {
    const char* chosen = std::getenv("QUORVANE_BENCH_DIR");
    if (chosen != nullptr && *chosen != '\0')
        return chosen;
    const char* candidates[] = {"/dev/shm", std::getenv("TMPDIR"), "/tmp"};
    for (const char* candidate : candidates) {
        struct stat st;
        if (candidate != nullptr && *candidate != '\0' && stat(candidate, &st) == 0 &&
            S_ISDIR(st.st_mode) && access(candidate, W_OK | X_OK) == 0)
            return candidate;
    }
    return ".";
}

inline std::string fileSystemName(const std::string& path) {
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0)
        return "unknown";
    switch (static_cast<uint64_t>(fs.f_type)) {
    case 0x01021994: return "tmpfs";
    case 0x858458f6: return "ramfs";
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: return "other";
    }
}

// A directory of its own under the base, removed with everything in it.
class cScratchDir {
public:
    explicit cScratchDir(const std::string& base) {
        std::string pattern = base + "/quorvane-bench-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr)
            dir = pattern;
    }
    ~cScratchDir() {
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
    cScratchDir(const cScratchDir&) = delete;
    cScratchDir& operator=(const cScratchDir&) = delete;

    bool ok() const { return !dir.empty(); }
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Puts the bytes into the file, replacing what was there.
inline bool putFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == size;
}
