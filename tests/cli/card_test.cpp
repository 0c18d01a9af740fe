// quorvane-cli on the console's card: a FAT image mounted through FUSE.

#include "cli_test_support.h"

namespace {

using namespace clitest;

// A FAT image, as on the console's SD card, mounted at card/ through FUSE:
// no modes, owners or extended attributes, names matched whatever their case.
class CliOnCard : public Cli {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "mounting a FAT image through FUSE needs root and /dev/fuse";
        Cli::SetUp();
        image = side + "/card.img";
        ASSERT_EQ(shell("mkfs.vfat -C " + image + " " + std::to_string(kCardKiB) + " >/dev/null"), 0)
            << "mkfs.vfat (dosfstools) makes the card";
        fs::create_directory(at("card"));
        ASSERT_EQ(shell("fusefat -o rw+ " + image + " " + at("card") + " >/dev/null 2>&1"), 0)
            << "fusefat mounts the card";
        mounted = true;
    }
    void TearDown() override {
        if (mounted)
            EXPECT_EQ(shell("umount " + at("card")), 0);
        mounted = false;
        Cli::TearDown();
    }
    static int shell(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What the program reads out of the container `rel`.
    Bytes unwrapped(const std::string& rel) {
        const Result r = run({"read", "-f", rel, "unwrapped"});
        EXPECT_EQ(r.status, 0) << r.err;
        return get("unwrapped");
    }
    static constexpr int kCardKiB = 2048;
    std::string image;
    bool mounted = false;
};

TEST_F(CliOnCard, SavesAreWrittenReadAndWalkedThere) {
    // Small saves pack into less than one cluster, where this FAT loses a
    // rewrite of a file's start; the rest span several.
    const Bytes zelda = saveLike(32768, 51), mario = saveLike(8192, 52), metroid = saveLike(65536, 53);
    const Bytes blank(8192, '\xff');
    put("card/Zelda.srm", zelda);
    put("card/GBA/Mario.sav", mario);
    put("card/GBA/Blank.sav", blank);
    put("Metroid.srm", metroid);

    Result r = run({"write", "card/Zelda.srm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unwrapped("card/Zelda.srm") == zelda);
    r = run({"write", "-r", "card/GBA"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unwrapped("card/GBA/Mario.sav") == mario);
    EXPECT_TRUE(unwrapped("card/GBA/Blank.sav") == blank);
    r = run({"write", "-o", "card/new", "Metroid.srm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unwrapped("card/new/Metroid.srm") == metroid);

    r = run({"read", "-r", "-o", "back", "card"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(get("back/Zelda.srm") == zelda);
    EXPECT_TRUE(get("back/Mario.sav") == mario);
    EXPECT_TRUE(get("back/Metroid.srm") == metroid);
    r = run({"read", "card/Zelda.srm", "card/Zelda.plain"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(get("card/Zelda.plain") == zelda);
    EXPECT_EQ(treeOf(at("card")), (std::vector<std::string>{"GBA", "GBA/Blank.sav", "GBA/Mario.sav", "Zelda.plain",
                                                             "Zelda.srm", "new", "new/Metroid.srm"}))
        << "no work file or temporary stays behind";
}

TEST_F(CliOnCard, NamesThatDifferOnlyInCaseAreOneFileThere) {
    const Bytes first = saveLike(4096, 61), second = saveLike(5000, 62);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool containers;  // the inputs are containers, read out to the card
    };
    const std::vector<Case> cases = {
        {"read, replacing what is there", {"read", "-f", "-o", "card/out"}, true},
        {"read, keeping what is there", {"read", "-o", "card/out"}, true},
        {"write into a folder, replacing", {"write", "-f", "-o", "card/out"}, false},
        {"write into a folder, keeping", {"write", "-o", "card/out"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("card/out"));
        put("a/Zelda.srm", c.containers ? container(first) : first);
        put("b/ZELDA.SRM", c.containers ? container(second) : second);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-v", "a/Zelda.srm", "b/ZELDA.SRM"});
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        // One of the two is in place, whole; the other is refused and said so.
        ASSERT_EQ(treeOf(at("card/out")).size(), 1u) << r.err;
        const bool firstWon = r.err.find("quorvane-cli: a/Zelda.srm: output") == std::string::npos;  // threads decide
        const std::string winner = firstWon ? "a/Zelda.srm" : "b/ZELDA.SRM";
        const std::string loser = firstWon ? "b/ZELDA.SRM" : "a/Zelda.srm";
        const std::string out = "card/out/" + fs::path(winner).filename().string();
        EXPECT_TRUE((c.containers ? get(out) : unwrapped(out)) == (firstWon ? first : second)) << r.err;
        EXPECT_NE(r.err.find("quorvane-cli: " + loser + ": output card/out/" + fs::path(loser).filename().string() +
                             " is " + out + ", just made for " + winner +
                             " (its folder does not tell upper from lower case); nothing written\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(CliOnCard, AFullCardLosesNothing) {
    Bytes noisy(300000, '\0');
    std::mt19937 rng(72);
    for (char& b : noisy)
        b = static_cast<char>(rng());
    put("card/Zelda.srm", noisy);
    put("Metroid.rtn", container(noisy));
    // Room for less than a container of either.
    put("card/filler", Bytes(static_cast<size_t>(kCardKiB - 60) * 1024 - noisy.size(), 'x'));

    Result r = run({"write", "card/Zelda.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("card/Zelda.srm is unchanged"), std::string::npos) << r.err;
    EXPECT_TRUE(get("card/Zelda.srm") == noisy);
    r = run({"read", "Metroid.rtn", "card/Metroid.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("card/Metroid.srm is unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(treeOf(at("card")), (std::vector<std::string>{"Zelda.srm", "filler"}))
        << "a work file or temporary stayed behind";

    fs::remove(at("card/filler"));
    r = run({"write", "card/Zelda.srm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(unwrapped("card/Zelda.srm") == noisy);
}

}  // namespace
