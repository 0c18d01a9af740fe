// Many saves at once: each file gets the outcome the single call would give
// it, in the order of the names, over more files than one step holds; a
// stop leaves the files not begun untouched.
#include "convert_test_support.h"

namespace converttest {
namespace {

using quorvane::ReadJob;

Bytes kPlainSmall() {
    return saveLike(3000, 77);
}

class Batch : public ConvertTest {};

// More files than one step of the batch holds (256), with every refusal
// among the saves, and one save named twice.
TEST_F(Batch, WritesEachSaveAsTheSingleCallWould) {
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

    const std::vector<Outcome> outcomes = quorvane::writeInPlace(all, {true, false});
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

}  // namespace
}  // namespace converttest
