// A full disk at every point of a conversion and an export.
//
// On a small RAM file system of our own (a tmpfs mounted in a private mount
// namespace, which needs root) the free space is set page by page from none
// to enough, and a run with no inode left is tried too. Free space on tmpfs
// only comes in pages, so the file size limit (RLIMIT_FSIZE, writes past it
// fail with EFBIG) then moves the point of failure byte by byte through the
// whole file being written; that part also runs where nothing can be
// mounted. Each point: status -2 until there is room, 0 from then on, the
// save still obtainable, no temporary left, a half-written work file passed
// over by the reader, and a later run with room succeeding.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fault_scenarios.h"
#include "skips.h"

namespace faulttest {
namespace {

struct Tally {
    long pages = 0;
    long inodes = 0;
    long bytes = 0;
    long lost = 0;
    long partialWorkFiles = 0;  // left by a failed write, each passed over by the reader
};
Tally total;

std::string ramDisk;      // our tmpfs, empty when it could not be mounted
std::string noMountWhy;   // why not
std::string limitBase;    // where the byte-by-byte runs put their files
bool limitBaseIsRam = false;

constexpr const char* kRamDiskOptions = "size=2m,nr_inodes=64,mode=0700";

bool mountRamDisk(const std::string& dir) {
    if (std::getenv("QUORVANE_FAULTS_NO_MOUNT") != nullptr) {
        noMountWhy = "QUORVANE_FAULTS_NO_MOUNT is set";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        noMountWhy = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // Nothing mounted here may show outside this process.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        noMountWhy = std::string("making / private: ") + std::strerror(errno);
        return false;
    }
    if (mount("quorvane-full", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kRamDiskOptions) != 0) {
        noMountWhy = std::string("mount tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool isRam(const std::string& dir) {
    struct statfs sf;
    return statfs(dir.c_str(), &sf) == 0 && sf.f_type == TMPFS_MAGIC;
}

// tmpfs hands out space a page at a time.
size_t pageSize(const std::string& dir) {
    struct statvfs sv;
    return statvfs(dir.c_str(), &sv) == 0 ? sv.f_frsize : 4096;
}

long freePages(const std::string& dir) {
    struct statvfs sv;
    if (statvfs(dir.c_str(), &sv) != 0)
        return -1;
    return static_cast<long>(sv.f_bavail);
}

// Limits the size of every file this process writes; the hard limit stays,
// so the old soft limit can come back.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};


// Makes empty files in `dir` until the file system has no inode left.
void useUpInodes(const std::string& dir) {
    for (int i = 0;; ++i) {
        const int fd = open((dir + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            return;
        }
        close(fd);
        ASSERT_LT(i, 1000) << "the inode limit does not hold";
    }
}

class DiskFull : public ::testing::TestWithParam<size_t> {
protected:
    // Judges one point; `room` tells whether the operation had all the space it needs.
    void judge(const Scenario& s, const std::string& dir, int32_t status, bool room) {
        const std::string target = dir + "/" + s.target;
        if (room)
            EXPECT_EQ(status, RETRON_OK) << "there was room";
        else
            EXPECT_EQ(status, RETRON_ERR_FILE) << "there was no room";
        const std::string lost = s.lost(dir, data_);
        if (!lost.empty()) {
            ++total.lost;
            ADD_FAILURE() << "data lost: " << lost;
        }
        EXPECT_EQ(s.promise(dir, data_, status), "") << "status " << status;
        EXPECT_EQ(strayEntries(s, dir, false), "");

        // A half-written work file must not be taken for the save.
        if (s.op == Op::write && status != RETRON_OK && present(target + ".sav")) {
            ++total.partialWorkFiles;
            const Decoded r = decode(target);
            if (std::string(s.target) == s.other) {
                EXPECT_NE(r.status, RETRON_OK) << "a partial work file was trusted";
                EXPECT_EQ(fileBytes(target), data_.plain);
            } else {
                EXPECT_EQ(r.status, RETRON_OK);
                EXPECT_EQ(r.data, data_.older) << "the reader did not fall back to the old container";
            }
        }
    }

    // The next run, with room again, must not be thrown by what was left.
    void nextRun(const Scenario& s, const std::string& dir, int32_t status) {
        if (s.nextExport) {
            const auto expected = s.nextExport(dir, data_);
            EXPECT_EQ(runOperation(s, dir, data_), expected.first) << "next export";
            EXPECT_EQ(fileBytes(dir + "/" + s.other), expected.second) << "next export";
        } else if (status != RETRON_OK) {
            EXPECT_EQ(runOperation(s, dir, data_), RETRON_OK) << "retry with room";
            EXPECT_EQ(s.promise(dir, data_, RETRON_OK), "") << "retry with room";
            EXPECT_EQ(s.lost(dir, data_), "") << "retry with room";
        }
    }

    void fresh(const Scenario& s, const std::string& dir) {
        emptyDirectory(dir);
        s.setup(dir, data_);
    }

    Data data_ = makeData(40000, 24000, 11);
};

// Free space from no page at all to a little more than the file needs.
TEST_P(DiskFull, FreeSpacePageByPage) {
    if (ramDisk.empty())
        GTEST_SKIP() << "no RAM file system of our own: " << noMountWhy;
    const Scenario& s = scenarios()[GetParam()];
    SCOPED_TRACE(s.name);
    const std::string dir = ramDisk + "/saves";
    const std::string filler = ramDisk + "/filler";
    fs::create_directories(dir);

    const size_t page = pageSize(ramDisk);
    const long need = static_cast<long>((bytesWritten(s, data_) + page - 1) / page);
    for (long pages = 0; pages <= need + 2; ++pages) {
        SCOPED_TRACE(std::to_string(pages) + " pages free, " + std::to_string(need) + " needed");
        std::remove(filler.c_str());
        fresh(s, dir);
        const long available = freePages(ramDisk);
        ASSERT_GE(available, pages);
        ASSERT_TRUE(putFile(filler, Bytes(static_cast<size_t>(available - pages) * page, 0xA5)));
        ASSERT_EQ(freePages(ramDisk), pages);

        const int32_t status = runOperation(s, dir, data_);
        ++total.pages;
        judge(s, dir, status, pages >= need);
        std::remove(filler.c_str());
        nextRun(s, dir, status);
    }
    fs::remove_all(dir);
}

// No inode left: the work file or the temporary cannot even be created.
TEST_P(DiskFull, NoInodeLeft) {
    if (ramDisk.empty())
        GTEST_SKIP() << "no RAM file system of our own: " << noMountWhy;
    const Scenario& s = scenarios()[GetParam()];
    SCOPED_TRACE(s.name);
    const std::string dir = ramDisk + "/saves";
    const std::string inodes = ramDisk + "/inodes";
    fs::create_directories(dir);
    fs::create_directories(inodes);
    fresh(s, dir);
    useUpInodes(inodes);
    if (HasFatalFailure())
        return;
    const int32_t status = runOperation(s, dir, data_);
    ++total.inodes;
    judge(s, dir, status, false);
    fs::remove_all(inodes);
    nextRun(s, dir, status);
    fs::remove_all(dir);
}

// Every byte count the file being written can stop at.
TEST_P(DiskFull, FileSizeLimitByteByByte) {
    const Scenario& s = scenarios()[GetParam()];
    SCOPED_TRACE(s.name);
    data_ = makeData(4000, 6000, 13);
    std::string pattern = limitBase + "/quorvane-full-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;

    const size_t need = bytesWritten(s, data_);
    // On a real disk every point costs a sync; there, fewer points.
    // Byte by byte in process (faults.in_process); here in steps.
    const size_t step = limitBaseIsRam && everyPoint() ? 1 : std::max<size_t>(1, need / 200);
    for (size_t limit = 0; limit <= need; limit = limit == need ? need + 1 : std::min(need, limit + step)) {
        SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes, " + std::to_string(need) + " needed");
        fresh(s, dir);
        int32_t status;
        {
            const FileSizeLimit cap(limit);
            ASSERT_TRUE(cap.ok());
            status = runOperation(s, dir, data_);
        }
        ++total.bytes;
        judge(s, dir, status, limit >= need);
        nextRun(s, dir, status);
        if (HasFailure())
            break;  // one broken point is enough to read; thousands are not
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Operations, DiskFull, ::testing::Range(size_t{0}, scenarios().size()));

// ---- batches ----------------------------------------------------------------------

// A batch of twenty files on a disk that fills up part of the way through:
// each file is done or left as it was, nothing is lost or left behind, and
// a batch run again with room finishes them all.
class BatchDiskFull : public ::testing::TestWithParam<bool> {
protected:
    void judge(const BatchFiles& batch, const std::vector<std::string>& told, bool room) {
        EXPECT_EQ(told.size(), static_cast<size_t>(BatchFiles::kFiles));
        if (room) {
            EXPECT_EQ(std::count(told.begin(), told.end(), "done"), BatchFiles::kFiles) << "there was room";
        }
        const std::string lost = batch.lost();
        if (!lost.empty()) {
            ++total.lost;
            ADD_FAILURE() << "data lost: " << lost;
        }
        EXPECT_EQ(batch.broken(told), "");
        EXPECT_EQ(batch.strays(false, false), "");
    }

    void nextRun(const BatchFiles& batch) {
        const std::vector<std::string> told = batch.run();
        EXPECT_EQ(std::count(told.begin(), told.end(), "done"), BatchFiles::kFiles) << "retry with room";
        EXPECT_EQ(batch.broken(told), "") << "retry with room";
        EXPECT_EQ(batch.strays(false, false), "") << "retry with room";
    }

    // What the whole batch writes: every container, or every plain output.
    static size_t pagesWritten(const BatchFiles& batch, size_t page) {
        size_t pages = 0;
        for (const Data& d : batch.data)
            pages += ((batch.reading ? d.plain : d.packed).size() + page - 1) / page;
        return pages;
    }
};

TEST_P(BatchDiskFull, FreeSpacePageByPage) {
    if (ramDisk.empty())
        GTEST_SKIP() << "no RAM file system of our own: " << noMountWhy;
    const BatchFiles batch(ramDisk + "/saves", GetParam());
    const std::string filler = ramDisk + "/filler";
    const long need = static_cast<long>(pagesWritten(batch, pageSize(ramDisk)));
    for (long pages = 0; pages <= need + 2; ++pages) {
        SCOPED_TRACE(std::to_string(pages) + " pages free, " + std::to_string(need) + " needed");
        std::remove(filler.c_str());
        batch.setup();
        const long available = freePages(ramDisk);
        ASSERT_GE(available, pages);
        ASSERT_TRUE(putFile(filler, Bytes(static_cast<size_t>(available - pages) * pageSize(ramDisk), 0xA5)));
        const std::vector<std::string> told = batch.run();
        ++total.pages;
        judge(batch, told, pages >= need);
        std::remove(filler.c_str());
        nextRun(batch);
    }
    fs::remove_all(batch.dir);
}

TEST_P(BatchDiskFull, NoInodeLeft) {
    if (ramDisk.empty())
        GTEST_SKIP() << "no RAM file system of our own: " << noMountWhy;
    const BatchFiles batch(ramDisk + "/saves", GetParam());
    const std::string inodes = ramDisk + "/inodes";
    batch.setup();
    fs::create_directories(inodes);
    useUpInodes(inodes);
    if (HasFatalFailure())
        return;
    const std::vector<std::string> told = batch.run();
    ++total.inodes;
    judge(batch, told, false);
    EXPECT_EQ(std::count(told.begin(), told.end(), "done"), 0) << "no file can be written without an inode";
    fs::remove_all(inodes);
    nextRun(batch);
    fs::remove_all(batch.dir);
}

// Each file limited to a number of bytes: the files whose output fits are
// done, the others fail, whatever their place in the batch.
TEST_P(BatchDiskFull, FileSizeLimit) {
    std::string pattern = limitBase + "/quorvane-full-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const BatchFiles batch(pattern + "/saves", GetParam());
    size_t largest = 0;
    for (const Data& d : batch.data)
        largest = std::max(largest, (batch.reading ? d.plain : d.packed).size());
    const size_t step = limitBaseIsRam ? 97 : largest / 20;
    for (size_t limit = 0; limit <= largest + step; limit += step) {
        SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
        batch.setup();
        std::vector<std::string> told;
        {
            const FileSizeLimit cap(limit);
            ASSERT_TRUE(cap.ok());
            told = batch.run();
        }
        ++total.bytes;
        judge(batch, told, limit >= largest);
        for (size_t k = 0; k < told.size(); ++k) {
            const Data& d = batch.data[k];
            const bool fits = (batch.reading ? d.plain : d.packed).size() <= limit;
            EXPECT_EQ(told[k], fits ? "done" : "failed") << "file " << k;
        }
        nextRun(batch);
        if (HasFailure())
            break;
    }
    fs::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchDiskFull, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "read" : "convert"; });

class Figures : public ::testing::Environment {
public:
    void TearDown() override {
        if (ramDisk.empty())
            std::printf("tmpfs not mounted (%s); RLIMIT_FSIZE only\n", noMountWhy.c_str());
        std::printf("disk-full points: %ld by free pages, %ld with no inode, %ld by file size limit%s; "
                    "%ld partial work files passed over by the reader\n",
                    total.pages, total.inodes, total.bytes, limitBaseIsRam ? " (byte by byte)" : " (in steps)",
                    total.partialWorkFiles);
        std::printf("disk-full points tried: %ld, data lost: %ld\n", total.pages + total.inodes + total.bytes,
                    total.lost);
    }
};

}  // namespace
}  // namespace faulttest

int main(int argc, char** argv) {
    using namespace faulttest;
    ::testing::InitGoogleTest(&argc, argv);
    // Writes past the size limit are to fail, not to end the process.
    signal(SIGXFSZ, SIG_IGN);

    std::string pattern = (fs::temp_directory_path() / "quorvane-ramdisk-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return 1;
    if (mountRamDisk(pattern))
        ramDisk = pattern;
    if (!ramDisk.empty()) {
        limitBase = ramDisk;
    } else if (isRam("/dev/shm") && access("/dev/shm", W_OK) == 0) {
        limitBase = "/dev/shm";
    } else {
        limitBase = fs::temp_directory_path().string();
    }
    limitBaseIsRam = isRam(limitBase);

    ::testing::AddGlobalTestEnvironment(new Figures);
    const int result = RUN_ALL_TESTS();
    if (!ramDisk.empty())
        umount2(ramDisk.c_str(), MNT_DETACH);
    rmdir(pattern.c_str());
    return quorvanetest::skipsTold(result);
}
