// Shared by the conversion layer's tests: a scoped folder that is also the
// current one (so names and sentences read as a person would type them),
// files by hand, and zlib as an independent reader of containers.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Conversion.h"
#include "RetronData.h"
#include "child_process.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_data.h"
#include "zlib_reference.h"

namespace quorvane {

// Names instead of numbers in failure messages.
inline const char* nameOf(Kind k) {
    switch (k) {
    case Kind::done: return "done";
    case Kind::alreadyContainer: return "alreadyContainer";
    case Kind::damagedContainer: return "damagedContainer";
    case Kind::noName: return "noName";
    case Kind::systemError: return "systemError";
    case Kind::notAFile: return "notAFile";
    case Kind::notRegular: return "notRegular";
    case Kind::empty: return "empty";
    case Kind::tooLarge: return "tooLarge";
    case Kind::tooShort: return "tooShort";
    case Kind::notAContainer: return "notAContainer";
    case Kind::crcMismatch: return "crcMismatch";
    case Kind::badVersion: return "badVersion";
    case Kind::announcesTooMuch: return "announcesTooMuch";
    case Kind::cutShort: return "cutShort";
    case Kind::noMemory: return "noMemory";
    case Kind::compressFailed: return "compressFailed";
    case Kind::busy: return "busy";
    case Kind::workFileInTheWay: return "workFileInTheWay";
    case Kind::nameTooLong: return "nameTooLong";
    case Kind::deviceName: return "deviceName";
    case Kind::writeProtected: return "writeProtected";
    case Kind::notReplaced: return "notReplaced";
    case Kind::changedMeanwhile: return "changedMeanwhile";
    case Kind::outputExists: return "outputExists";
    case Kind::layoutRefused: return "layoutRefused";
    case Kind::cutRefused: return "cutRefused";
    case Kind::existingOutput: return "existingOutput";
    case Kind::inUse: return "inUse";
    case Kind::outputTaken: return "outputTaken";
    case Kind::nameNotExact: return "nameNotExact";
    case Kind::folderChanged: return "folderChanged";
    case Kind::linkedOutput: return "linkedOutput";
    case Kind::cutNotFill: return "cutNotFill";
    case Kind::holdsContainer: return "holdsContainer";
    }
    return "?";
}
inline void PrintTo(Kind k, std::ostream* os) { *os << nameOf(k); }

inline void PrintTo(Role r, std::ostream* os) {
    static const char* const names[] = {"none", "source", "container", "workFile", "output"};
    *os << names[static_cast<int>(r)];
}

}  // namespace quorvane

namespace converttest {

namespace fs = std::filesystem;
using namespace quorvanetest;
using quorvane::Kind;
using quorvane::Outcome;
using quorvane::Role;

// The save most tests convert, and its work name.
inline const std::string kSave = "Zelda.srm";
inline const std::string kWork = "Zelda.srm.sav";

// ---- files ------------------------------------------------------------------


inline uint32_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return static_cast<uint32_t>(st.st_mode & 07777);
}

inline bool isFifo(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

inline bool isFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::string linkText(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The export's temporaries, which must never outlive a call.
inline std::vector<std::string> strayTemporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& name : treeOf(dir))
        if (name.find(".quorvane-") != std::string::npos)
            found.push_back(name);
    return found;
}

// ---- containers, by zlib alone ----------------------------------------------

inline uint32_t le32(const Bytes& b, size_t off) {
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// Reads a container without the codec: header, payload, exact size, CRC-32.
// False for anything that is not one whole, correct container.
inline bool unwrap(const Bytes& file, Bytes& plain) {
    plain.clear();
    if (file.size() < 24 || le32(file, 0) != kMagic)
        return false;
    const uint16_t version = static_cast<uint16_t>(file[4] | (file[5] << 8));
    const uint16_t flags = static_cast<uint16_t>(file[6] | (file[7] << 8));
    const uint32_t unpacked = le32(file, 8), packed = le32(file, 12), offset = le32(file, 16), crc = le32(file, 20);
    if (version > 1 || offset > file.size())
        return false;
    if ((flags & 1) != 0) {
        if (packed > file.size() - offset)
            return false;
        plain.resize(unpacked + 1);  // one spare byte: a longer stream is seen
        uLongf len = unpacked + 1;
        if (uncompress(plain.data(), &len, file.data() + offset, packed) != Z_OK || len != unpacked)
            return false;
        plain.resize(unpacked);
    } else {
        if (unpacked > file.size() - offset)
            return false;
        plain.assign(file.begin() + offset, file.begin() + offset + unpacked);
    }
    return crcOf(plain) == crc;
}

inline Bytes unwrapped(const std::string& path) {
    Bytes plain;
    EXPECT_TRUE(unwrap(readBytes(path), plain)) << path << " is not a whole container";
    return plain;
}

inline bool isCompressed(const Bytes& container) {
    return container.size() >= 24 && (container[6] & 1) != 0;
}

// ---- outcomes -----------------------------------------------------------------

struct Expected {
    int32_t status;
    Kind kind;
    Role file;
    std::string path;
    int sysError;
    std::string sentence;
};

inline void expectOutcome(const Outcome& o, const Expected& e) {
    EXPECT_EQ(o.kind, e.kind);
    EXPECT_EQ(o.status, e.status);
    EXPECT_EQ(o.file, e.file);
    EXPECT_EQ(o.path, e.path);
    EXPECT_EQ(o.sysError, e.sysError);
    EXPECT_EQ(o.sentence, e.sentence);
    EXPECT_EQ(o.ok(), e.kind == Kind::done);
}

// Holds NAME.sav's lock as another program converting the save would.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~HeldLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// Sets the creation mask for one test; new files then show what the layer
// set on purpose and not what the mask happened to give.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }

private:
    mode_t old_;
};

// The scoped folder, entered for the length of the test.
class ConvertTest : public TempDirTest {
protected:
    ConvertTest() : TempDirTest("quorvane-convert") {}

    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(oldCwd_), 0);
        TempDirTest::TearDown();
    }

    // Empties the folder between the rows of a table.
    void clearDir() {
        for (const auto& e : fs::directory_iterator(dir_)) {
            std::error_code ec;
            fs::remove_all(e.path(), ec);
        }
    }

private:
    char oldCwd_[PATH_MAX] = {};
};

}  // namespace converttest
