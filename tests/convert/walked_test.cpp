// Files a walk of folders found are converted in the folders the walk saw.
// Whoever owns a tree can swap one of its folders for a link to another
// place after the walk: the conversion then leads nowhere new.
#include "convert_test_support.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform.h"

namespace converttest {
namespace {

using quorvane::ReadJob;

class Walked : public ConvertTest {
protected:
    // tree/sub/Zelda.srm, as a walk finds it, and outside/Zelda.srm, which
    // a link put where tree/sub was leads to.
    void lay(const Bytes& inTree, const Bytes& outside) {
        fs::create_directories("tree/sub");
        fs::create_directories("outside");
        fs::create_directories("out");
        writeBytes("tree/sub/" + kSave, inTree);
        writeBytes("outside/" + kSave, outside);
        const platform::FileId id = idOf("tree/sub");
        walked.add("tree/sub", quorvane::FileId{id.volume, id.index});
    }

    static platform::FileId idOf(const std::string& path) {
        platform::FileInfo info;
        EXPECT_EQ(platform::fileInfo(path, false, &info), 0) << path;
        return info.id;
    }

    // What the owner of the tree does once the walk is over.
    static void swapForLink() {
        fs::rename("tree/sub", "tree/moved");
        fs::create_directory_symlink(fs::absolute("outside"), "tree/sub");
    }

    quorvane::WalkedFolders walked;
};

// Each batch form, given a name whose folder was swapped after the walk:
// refused, and neither the file outside nor the one in the tree changes.
TEST_F(Walked, AFolderSwappedAfterTheWalkIsNotConvertedThrough) {
    const Bytes plain = saveLike(5000, 3);
    const Bytes container = compressedOf(saveLike(4000, 4));
    const std::string name = "tree/sub/" + kSave;
    const std::string refused = name + ": its folder was moved or replaced after it was found; nothing done";
    struct Row {
        const char* what;
        bool containers;
        std::function<std::vector<Outcome>(const quorvane::WalkedFolders*)> run;
    };
    const std::vector<Row> rows = {
        {"write in place", false,
         [&](const quorvane::WalkedFolders* w) { return quorvane::writeInPlace({name}, {}, {}, w); }},
        {"write into a folder", false,
         [&](const quorvane::WalkedFolders* w) {
             return quorvane::writeTo({ReadJob{name, "out/" + kSave}}, {}, true, {}, nullptr, w);
         }},
        {"read into a folder", true,
         [&](const quorvane::WalkedFolders* w) {
             return quorvane::readOut({ReadJob{name, "out/" + kSave}}, {}, quorvane::ReadOptions{}, nullptr, w);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clearDir();
        walked = quorvane::WalkedFolders();
        const Bytes mine = row.containers ? container : plain;
        lay(mine, mine);
        swapForLink();
        const std::vector<Outcome> outcomes = row.run(&walked);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].kind, Kind::folderChanged) << outcomes[0].sentence;
        EXPECT_EQ(outcomes[0].sentence, refused);
        EXPECT_EQ(readBytes("outside/" + kSave), mine);
        EXPECT_EQ(readBytes("tree/moved/" + kSave), mine);
        EXPECT_EQ(entriesOf("out"), std::vector<std::string>{});
        EXPECT_EQ(entriesOf("outside"), std::vector<std::string>{kSave});

        // Unswapped, the same call converts the file the walk found.
        fs::remove("tree/sub");
        fs::rename("tree/moved", "tree/sub");
        const std::vector<Outcome> again = row.run(&walked);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(again[0].ok()) << again[0].sentence;
    }
}

// A name in a walked folder that became a link after the walk is not
// followed: the file it points to stays as it is.
TEST_F(Walked, ALinkPutInAWalkedFolderIsNotFollowed) {
    const Bytes plain = saveLike(5000, 5);
    lay(plain, plain);
    fs::remove("tree/sub/" + kSave);
    fs::create_symlink(fs::absolute("outside/" + kSave), "tree/sub/" + kSave);
    const std::vector<Outcome> outcomes = quorvane::writeInPlace({"tree/sub/" + kSave}, {}, {}, &walked);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ok()) << outcomes[0].sentence;
    EXPECT_EQ(readBytes("outside/" + kSave), plain);
    EXPECT_EQ(linkText("tree/sub/" + kSave), fs::absolute("outside/" + kSave).string());
    EXPECT_EQ(entriesOf("tree/sub"), std::vector<std::string>{kSave});
}

// Once held, the folder's names lead into it whatever is done to its path:
// what is made, renamed, looked at and removed there stays in the tree.
TEST_F(Walked, AHeldFolderKeepsItsNamesWhateverItsPathBecomes) {
    lay(Bytes{1, 2, 3}, Bytes{9, 9});
    platform::FolderHold hold;
    ASSERT_EQ(hold.hold("tree/sub", idOf("tree/sub")), 0);
    swapForLink();

    FILE* made = nullptr;
    ASSERT_EQ(platform::createExclusive("tree/sub/new", &made), 0);
    std::fclose(made);
    EXPECT_EQ(platform::replace("tree/sub/new", "tree/sub/renamed"), 0);
    platform::FileInfo info;
    ASSERT_EQ(platform::fileInfo("tree/sub/" + kSave, true, &info), 0);
    EXPECT_EQ(info.size, 3u);
    std::string target = "tree/sub/" + kSave;
    bool exists = false;
    ASSERT_EQ(platform::resolveLinks(target, &info, &exists), 0);
    EXPECT_EQ(target, "tree/sub/" + kSave);
    EXPECT_EQ(entriesOf("tree/moved"), (std::vector<std::string>{kSave, "renamed"}));
    EXPECT_EQ(entriesOf("outside"), std::vector<std::string>{kSave});
    EXPECT_EQ(platform::removeFile("tree/sub/renamed"), 0);
    EXPECT_EQ(entriesOf("tree/moved"), std::vector<std::string>{kSave});

    // A link inside it is not followed.
    fs::create_symlink(fs::absolute("outside/" + kSave), "tree/moved/link");
    target = "tree/sub/link";
    EXPECT_EQ(platform::resolveLinks(target, &info, &exists), ELOOP);
    FILE* read = nullptr;
    EXPECT_NE(platform::openForReading("tree/sub/link", &read), 0);

    // A second hold of the path, now another folder, is refused; once let
    // go, the path is the user's again.
    platform::FolderHold other;
    EXPECT_EQ(other.hold("tree/sub", idOf("outside")), ESTALE);
    hold.release();
    ASSERT_EQ(platform::fileInfo("tree/sub/" + kSave, true, &info), 0);
    EXPECT_EQ(info.size, 2u);
    EXPECT_EQ(hold.hold("tree/sub", idOf("tree/moved")), ESTALE);
}

// A hold taken or let go on one thread changes where another thread's names
// lead at once, though that thread looked them up before.
TEST_F(Walked, AHoldTakenOrLetGoOnOneThreadCountsOnEveryOther) {
    lay(Bytes{1, 2, 3}, Bytes{9, 9});
    const std::string name = "tree/sub/" + kSave;
    // The size another thread finds under the name, as it looks now.
    auto sizeElsewhere = [&] {
        uint64_t size = 0;
        std::thread([&] {
            platform::FileInfo info;
            if (platform::fileInfo(name, true, &info) == 0)
                size = info.size;
        }).join();
        return size;
    };
    // Another folder held throughout: the program holds some folder or other
    // while it works.
    platform::FolderHold elsewhere;
    ASSERT_EQ(elsewhere.hold("out", idOf("out")), 0);
    std::thread looker;
    platform::FolderHold hold;
    std::mutex m;
    std::condition_variable cv;
    int phase = -1;  // the looker waits for the first step, not only for a 0
    std::vector<uint64_t> seen;
    // One thread throughout, so that what it saw before each change is what it
    // might serve after it.
    looker = std::thread([&] {
        for (int want = 0; want < 3; ++want) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return phase == want; });
            platform::FileInfo info;
            seen.push_back(platform::fileInfo(name, true, &info) == 0 ? info.size : 0);
            phase = want + 10;
            cv.notify_all();
        }
    });
    auto step = [&](int next) {
        std::unique_lock<std::mutex> lock(m);
        phase = next;
        cv.notify_all();
        cv.wait(lock, [&] { return phase == next + 10; });
    };
    step(0);  // not held: the path, the tree's own folder still
    ASSERT_EQ(hold.hold("tree/sub", idOf("tree/sub")), 0);
    swapForLink();
    step(1);  // held: the folder the walk saw, not where the link leads
    EXPECT_EQ(sizeElsewhere(), 3u);
    hold.release();
    step(2);  // let go: the path again, which the link now takes outside
    looker.join();
    EXPECT_EQ(seen, (std::vector<uint64_t>{3, 3, 2}));
}

}  // namespace
}  // namespace converttest
