// Many saves at once: each file gets the outcome the single call would give
// it, in the order of the names, over more files than one step holds; a
// stop leaves the files not begun untouched.
#include "convert_test_support.h"

#include <thread>
#include "sanitizers.h"

namespace converttest {
namespace {

using quorvane::ReadJob;

Bytes kPlainSmall() {
    return saveLike(3000, 77);
}

class Batch : public ConvertTest {};

// A step holds a quarter as many files as there may be descriptors: with
// fewer, a few hundred files make several steps.
class FewDescriptors {
public:
    explicit FewDescriptors(rlim_t most) {
        getrlimit(RLIMIT_NOFILE, &before_);
        rlimit fewer = before_;
        fewer.rlim_cur = std::min(before_.rlim_cur, most);
        setrlimit(RLIMIT_NOFILE, &fewer);
    }
    ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &before_); }

private:
    rlimit before_{};
};

// More files than one step of the batch holds (here 128), with every
// refusal among the saves, and one save named twice.
TEST_F(Batch, WritesEachSaveAsTheSingleCallWould) {
    const FewDescriptors steps(512);
    std::vector<std::string> names;
    std::vector<Bytes> plains;
    for (int i = 0; i < 300; ++i) {
        names.push_back("save" + std::to_string(i) + ".srm");
        plains.push_back(saveLike(1000 + 37 * static_cast<size_t>(i), static_cast<uint32_t>(i)));
        writeBytes(names.back(), plains.back());
    }
    writeBytes("container.srm", compressedOf(kPlainSmall()));
    writeBytes("empty.srm", Bytes());
    fs::create_directory("folder.srm");
    writeBytes("taken.srm", kPlainSmall());
    writeBytes("taken.srm.sav", randomBytes(100, 1));  // a file of the person's
    const std::vector<std::pair<std::string, Kind>> odd = {
        {"container.srm", Kind::alreadyContainer}, {"empty.srm", Kind::empty},
        {"folder.srm", Kind::notAFile},            {"missing.srm", Kind::systemError},
        {"taken.srm", Kind::workFileInTheWay},     {"save3.srm", Kind::alreadyContainer},
    };
    std::vector<std::string> all = names;
    for (size_t k = 0; k < odd.size(); ++k)
        all.insert(all.begin() + static_cast<long>(10 + 50 * k), odd[k].first);

    const std::vector<Outcome> outcomes = quorvane::writeInPlace(all, {true, false, {}});
    ASSERT_EQ(outcomes.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const auto expected = std::find_if(odd.begin(), odd.end(), [&](const auto& e) { return e.first == all[i]; });
        // save3's second naming finds the container its first made.
        const Kind kind = expected != odd.end() && i != 3 ? expected->second : Kind::done;
        EXPECT_EQ(outcomes[i].kind, kind) << i << ": " << outcomes[i].sentence;
        EXPECT_EQ(outcomes[i].sentence.rfind(all[i] + ": ", 0), 0u) << outcomes[i].sentence;
    }
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(readBytes(names[i]) == compressedOf(plains[i])) << names[i];
    EXPECT_EQ(readBytes("taken.srm"), kPlainSmall());
    EXPECT_EQ(readBytes("taken.srm.sav"), randomBytes(100, 1));
    for (const std::string& name : treeOf(dir_))
        EXPECT_TRUE(name.size() < 4 || name.compare(name.size() - 4, 4, ".sav") != 0 || name == "taken.srm.sav")
            << name << " left behind";
}

TEST_F(Batch, ReadsEachContainerAsTheSingleCallWould) {
    std::vector<ReadJob> jobs;
    std::vector<Bytes> plains;
    fs::create_directory("out");
    for (int i = 0; i < 100; ++i) {
        const std::string name = "c" + std::to_string(i) + ".srm";
        plains.push_back(saveLike(500 + 91 * static_cast<size_t>(i), static_cast<uint32_t>(100 + i)));
        writeBytes(name, i % 3 == 0 ? storedContainer(plains.back()) : compressedOf(plains.back()));
        jobs.push_back({name, "out/" + std::to_string(i)});
    }
    // An output that is there already, one through a link, a damaged container.
    writeBytes("out/5", randomBytes(70000, 2));
    writeBytes("elsewhere", Bytes{1, 2, 3});
    fs::create_symlink("../elsewhere", "out/7");
    Bytes damaged = compressedOf(plains[9]);
    damaged.back() ^= 0xFF;
    writeBytes("c9.srm", damaged);

    const std::vector<Outcome> outcomes = quorvane::readOut(jobs);
    ASSERT_EQ(outcomes.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i].container);
        if (i == 9) {
            EXPECT_NE(outcomes[i].kind, Kind::done);
            EXPECT_FALSE(fs::exists("out/9"));
            continue;
        }
        EXPECT_EQ(outcomes[i].kind, Kind::done) << outcomes[i].sentence;
        EXPECT_EQ(outcomes[i].sentence, jobs[i].container + ": read into " + jobs[i].output);
        EXPECT_TRUE(readBytes(jobs[i].output) == plains[i]);
    }
    EXPECT_EQ(linkText("out/7"), "../elsewhere");
    EXPECT_TRUE(readBytes("elsewhere") == plains[7]);
    for (const std::string& name : treeOf(dir_))
        EXPECT_EQ(name.find(".quorvane-"), std::string::npos) << name << " left behind";
}

// Another user who may write to the folder of outputs plants links there:
// one to a file of ours outside it, one to a name not there yet. Neither is
// followed, whether the batch reads or writes, and nothing outside changes.
TEST_F(Batch, AnotherUsersLinkAtAnOutputIsNotFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user's needs root to make";
    const Bytes plain = saveLike(4000, 31);
    writeBytes("c.srm", compressedOf(plain));
    writeBytes("s.srm", plain);
    fs::create_directory("out");
    const Bytes precious = randomBytes(300, 32);
    writeBytes("precious", precious);
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        for (const char* link : {"out/a.srm", "out/b.srm"}) {
            fs::remove(link);
            fs::create_symlink(std::string(link) == "out/a.srm" ? "../precious" : "../made-by-us", link);
            ASSERT_EQ(lchown(link, 65534, 65534), 0);
        }
        const std::vector<ReadJob> jobs = {{reading ? "c.srm" : "s.srm", "out/a.srm"},
                                           {reading ? "c.srm" : "s.srm", "out/b.srm"}};
        const std::vector<Outcome> outcomes =
            reading ? quorvane::readOut(jobs, {}, quorvane::ReadOptions{}) : quorvane::writeTo(jobs, {}, false);
        ASSERT_EQ(outcomes.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(outcomes[i].kind, Kind::linkedOutput) << outcomes[i].sentence;
            EXPECT_EQ(outcomes[i].sentence, jobs[i].container + ": " + jobs[i].output +
                                                 " is another user's symbolic link, not followed; nothing written");
            EXPECT_TRUE(fs::is_symlink(jobs[i].output));
        }
        EXPECT_TRUE(readBytes("precious") == precious);
        EXPECT_FALSE(fs::exists("made-by-us"));
        for (const std::string& name : treeOf(dir_))
            EXPECT_EQ(name.find(".quorvane-"), std::string::npos) << name << " left behind";
    }
}

// Batches on several threads at once share their syncs: each still gets
// every outcome, and the files, as it would alone; so does a batch that
// begins while the others wait for theirs.
TEST_F(Batch, BatchesOnManyThreadsShareTheirSyncs) {
    const int kThreads = 6, kEach = 40;
    fs::create_directory("out");
    std::vector<std::vector<ReadJob>> reads(kThreads);
    std::vector<std::vector<std::string>> writes(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            const uint32_t seed = static_cast<uint32_t>(1000 * t + i);
            const std::string c = "c" + std::to_string(t) + "_" + std::to_string(i);
            writeBytes(c, compressedOf(saveLike(700 + 13 * static_cast<size_t>(i), seed)));
            reads[t].push_back({c, "out/" + c});
            writes[t].push_back("s" + std::to_string(t) + "_" + std::to_string(i));
            writeBytes(writes[t].back(), saveLike(900 + 7 * static_cast<size_t>(i), seed));
        }
    std::vector<std::vector<Outcome>> read(kThreads), wrote(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] {
            // Half the threads begin later, while the first may be syncing.
            if (t % 2 == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(5 * t));
            read[t] = quorvane::readOut(reads[t]);
            wrote[t] = quorvane::writeInPlace(writes[t]);
        });
    for (std::thread& t : pool)
        t.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(read[t].size(), static_cast<size_t>(kEach));
        ASSERT_EQ(wrote[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            const uint32_t seed = static_cast<uint32_t>(1000 * t + i);
            EXPECT_EQ(read[t][i].kind, Kind::done) << read[t][i].sentence;
            EXPECT_TRUE(readBytes(reads[t][i].output) == saveLike(700 + 13 * static_cast<size_t>(i), seed));
            EXPECT_EQ(wrote[t][i].kind, Kind::done) << wrote[t][i].sentence;
            EXPECT_TRUE(readBytes(writes[t][i]) == compressedOf(saveLike(900 + 7 * static_cast<size_t>(i), seed)));
        }
    }
    for (const std::string& name : treeOf(dir_))
        EXPECT_EQ(name.find(".quorvane-"), std::string::npos) << name << " left behind";
}

// Asked before each file: the files after the stop are neither begun nor told.
TEST_F(Batch, AStopLeavesTheRestUntouched) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back("s" + std::to_string(i));
        writeBytes(names.back(), saveLike(2000, static_cast<uint32_t>(i)));
    }
    size_t asked = 0;
    const std::vector<Outcome> outcomes = quorvane::writeInPlace(names, {}, [&] { return ++asked <= 70; });
    ASSERT_EQ(outcomes.size(), 70u);
    for (size_t i = 0; i < names.size(); ++i) {
        const Bytes now = readBytes(names[i]);
        if (i < 70) {
            EXPECT_EQ(outcomes[i].kind, Kind::done) << outcomes[i].sentence;
            EXPECT_TRUE(now == compressedOf(saveLike(2000, static_cast<uint32_t>(i)))) << names[i];
        } else {
            EXPECT_TRUE(now == saveLike(2000, static_cast<uint32_t>(i))) << names[i];
        }
    }
}

// Out of descriptors just when a file is to wait for its step: it fails,
// and neither its work file nor a read's temporary is left behind.
TEST_F(Batch, NoDescriptorToWaitWithLeavesNothingBehind) {
#if QUORVANE_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe) of their own";
#endif
    writeBytes("s", saveLike(9000, 3));
    writeBytes("c", compressedOf(saveLike(9000, 4)));
    const int32_t status = inChild([] {
        const rlimit few{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0)
            return -101;
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        // Room for the work file and the save, none for the copy kept while waiting.
        close(held.back());
        held.pop_back();
        close(held.back());
        held.pop_back();
        const std::vector<Outcome> wrote = quorvane::writeInPlace(std::vector<std::string>{"s"});
        if (wrote.size() != 1 || wrote[0].ok())
            return -102;
        // Room for the container and the output; none to keep the output waiting.
        const std::vector<Outcome> read = quorvane::readOut({ReadJob{"c", "out"}});
        if (read.size() != 1 || read[0].ok())
            return -103;
        return 0;
    });
    ASSERT_EQ(status, 0) << "-101 no limit, -102 the write, -103 the read did not fail";
    EXPECT_TRUE(readBytes("s") == saveLike(9000, 3));
    EXPECT_EQ(treeOf(dir_), (std::vector<std::string>{"c", "s"})) << "something left behind";
}

// A game that rewrites its save while the save waits for its step, where the
// file system keeps its times in whole seconds and the size stays: the
// save's bytes show the change, and the new save is kept.
TEST_F(Batch, ASaveRewrittenWhileItWaitsIsKeptWhereTimesAreCoarse) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system of whole-second times needs root";
    const std::string image = dir_ + "/coarse.img";
    const std::string mnt = dir_ + "/coarse";
    fs::create_directory(mnt);
    const std::string make = "truncate -s 8M '" + image + "' && mkfs.ext2 -q -I 128 '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + mnt + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "no loop mount of an ext2 image here";
    struct Unmount {
        std::string at;
        ~Unmount() { std::system(("umount '" + at + "'").c_str()); }
    } unmount{mnt};

    const std::string save = mnt + "/a0";
    const Bytes first = saveLike(4096, 1);
    const Bytes second = saveLike(4096, 2);
    bool shown = false;  // the rewrite left size and times as they were
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        writeBytes(save, first);
        writeBytes(mnt + "/b1", saveLike(4096, 3));
        struct stat before {};
        ASSERT_EQ(stat(save.c_str(), &before), 0);
        int asked = 0;
        const std::vector<Outcome> outcomes = quorvane::writeInPlace(
            std::vector<std::string>{save, mnt + "/b1"}, {}, [&] {
                // Asked before b1: a0 waits, written, for the step.
                if (++asked == 2) {
                    const int fd = open(save.c_str(), O_WRONLY | O_CLOEXEC);
                    EXPECT_EQ(pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
                    const timespec times[2] = {before.st_atim, before.st_mtim};
                    futimens(fd, times);
                    close(fd);
                    struct stat after {};
                    stat(save.c_str(), &after);
                    shown = after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                            after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_size == before.st_size;
                }
                return true;
            });
        ASSERT_EQ(outcomes.size(), 2u);
        if (!shown)
            continue;  // a second went by: the times tell, and this proves nothing
        EXPECT_EQ(outcomes[0].kind, Kind::changedMeanwhile) << outcomes[0].sentence;
        EXPECT_TRUE(readBytes(save) == second) << "the new save was replaced";
        EXPECT_FALSE(fs::exists(save + ".sav"));
    }
    EXPECT_TRUE(shown) << "no rewrite within one second in ten tries";
}

}  // namespace
}  // namespace converttest
