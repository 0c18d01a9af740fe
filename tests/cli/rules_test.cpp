// quorvane-cli: what is refused, and what is kept, whatever the files or limits.

#include "cli_test_support.h"
#include "sanitizers.h"

namespace {

using namespace clitest;

using CliRules = Cli;

TEST_F(CliRules, RefusalsChangeNothingAndSayWhy) {
    put("prot.srm", "protected save");
    ASSERT_EQ(chmod(at("prot.srm").c_str(), 0444), 0);
    put("theirs.srm", "plain");
    put("theirs.srm.sav", "a file of the user's");
    put("box.srm", container("boxed"));
    const auto before = treeOf(root);
    const Result r = run({"write", "prot.srm", "theirs.srm", "box.srm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quorvane-cli: prot.srm: write-protected; nothing done\n"
              "quorvane-cli: theirs.srm: theirs.srm.sav is in the way (a file that is not an unfinished "
              "conversion of this save); move or rename it\n"
              "quorvane-cli: box.srm: already a Retron 5 container\n");
    EXPECT_EQ(get("prot.srm"), "protected save");
    EXPECT_EQ(get("theirs.srm"), "plain");
    EXPECT_EQ(get("theirs.srm.sav"), "a file of the user's");
    EXPECT_EQ(get("box.srm"), container("boxed"));
    EXPECT_EQ(treeOf(root), before);
}

TEST_F(CliRules, AConversionKeepsThePermissionsAndAnEarlierAttemptDoesNotBlockIt) {
    const Bytes plain = saveLike(20000, 40);
    put("save.srm", plain);
    ASSERT_EQ(chmod(at("save.srm").c_str(), 0600), 0);
    // What an interrupted conversion leaves: the header of this very save, its payload cut short.
    put("save.srm.sav", container(plain).substr(0, 100));
    const Result r = run({"write", "save.srm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(get("save.srm"), container(plain));
    EXPECT_FALSE(exists("save.srm.sav"));
    struct stat st;
    ASSERT_EQ(stat(at("save.srm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CliRules, AReadFromTheWorkFileIsSaidInOneLine) {
    put("game.srm.sav", container("recovered"));
    Result r = run({"read", "game.srm", "out.srm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quorvane-cli: game.srm: read from game.srm.sav, which a conversion that did not "
                     "finish left beside it\n");
    EXPECT_EQ(get("out.srm"), "recovered");
    r = run({"read", "game.srm", "-"});
    EXPECT_EQ(r.out, "recovered");
    EXPECT_EQ(lines(r.err), 1u) << r.err;
}

// A header announcing 2 GiB is answered from the file's size, under any
// memory limit, and the answer names the file.
TEST_F(CliRules, InfoOfAHugeAnnouncementNamesTheFile) {
    Bytes huge(34, '\0');
    huge.replace(0, 4, "RTN5");
    putLe(huge, 4, 1, 2);
    putLe(huge, 6, 1, 2);
    putLe(huge, 8, 0x7FFFFFFF, 4);
    putLe(huge, 12, 10, 4);
    putLe(huge, 16, 24, 4);
    put("huge.srm", huge);
#if QUORVANE_ADDRESS_SANITIZER
    // AddressSanitizer maps its shadow at start and cannot start under an
    // address-space limit; its own allocation limit stands in for it.
    const Result r = run({"info", "huge.srm"},
                         {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=0"});
#else
    const Result r = run({"info", "huge.srm"}, {}, RLIM_INFINITY, {}, [] {
        const rlimit limit{rlim_t{512} << 20, rlim_t{512} << 20};
        setrlimit(RLIMIT_AS, &limit);
    });
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quorvane-cli: huge.srm: not a Retron 5 container or damaged; version 1, compressed, "
                          "unpacked 2147483647", 0), 0u) << r.err;
    EXPECT_EQ(lines(r.err), 1u);
    EXPECT_EQ(r.out, "");
}

// A damaged header of a file of 2 MB that announces 2,000,000,000 bytes: a
// read to standard output, which holds the bytes until their CRC-32 is
// checked, takes memory as the data gives bytes, not as the header says.
TEST_F(CliRules, AReadToStandardOutputTakesMemoryAsTheDataComes) {
    std::mt19937 rng(3);
    Bytes plain(2100000, '\0');
    for (char& b : plain)
        b = static_cast<char>(rng());
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    Bytes payload(length, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&payload[0]), &length, reinterpret_cast<const Bytef*>(plain.data()),
                        static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    payload.resize(length);
    Bytes box(24, '\0');
    box.replace(0, 4, "RTN5");
    putLe(box, 4, 1, 2);
    putLe(box, 6, 1, 2);
    putLe(box, 8, 2000000000, 4);
    putLe(box, 12, static_cast<uint32_t>(payload.size()), 4);
    putLe(box, 16, 24, 4);
    putLe(box, 20, crcOf(plain), 4);
    put("damaged.srm", box + payload);
#if QUORVANE_ADDRESS_SANITIZER
    const Result r = run({"read", "damaged.srm", "-"},
                         {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=0"});
#else
    const Result r = run({"read", "damaged.srm", "-"}, {}, RLIM_INFINITY, {}, [] {
        const rlimit limit{rlim_t{512} << 20, rlim_t{512} << 20};
        setrlimit(RLIMIT_AS, &limit);
    });
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: damaged.srm: not a Retron 5 container or damaged\n");
    EXPECT_EQ(r.out, "") << "bytes given out before their CRC-32 was checked";
}

// Past a file-size limit the program is not killed half-way: it says so and
// leaves neither a work file nor a temporary; a temporary a killed read left
// is never taken for a save.
TEST_F(CliRules, AFileSizeLimitIsAFailureNotACrash) {
    const Bytes plain = saveLike(100000, 42);
    put("save.srm", plain);
    put("box.srm", container(plain, false));
    const auto limited = [] {
        const rlimit limit{4096, 4096};
        signal(SIGXFSZ, SIG_DFL);
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    Result r = run({"write", "save.srm"}, {}, RLIM_INFINITY, {}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: save.srm: cannot write its work file save.srm.sav (File too large); "
                     "save.srm is unchanged\n");
    r = run({"read", "box.srm", "out.srm"}, {}, RLIM_INFINITY, {}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvane-cli: box.srm: cannot write out.srm (File too large); out.srm is unchanged\n");
    EXPECT_EQ(treeOf(root), (std::vector<std::string>{"box.srm", "save.srm"}));
    EXPECT_TRUE(get("save.srm") == plain);

    put("card/.quorvane-abcdefghij.tmp", plain);
    r = run({"-v", "write", "-r", "card"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quorvane-cli: card/.quorvane-abcdefghij.tmp: temporary of a conversion that was stopped, left out\n");
    EXPECT_TRUE(get("card/.quorvane-abcdefghij.tmp") == plain);
}

// Interrupted at the moment its temporary appears beside the output, a read
// still leaves the output whole and nothing else.
TEST_F(CliRules, AnInterruptedSingleReadLeavesNoTemporary) {
    const Bytes plain = saveLike(64u << 20, 41);
    put("big.srm", container(plain, false));
    fs::create_directory(at("out"));
    const std::string program = cli;
    const std::string big = at("big.srm");
    const std::string out = at("out/plain.bin");

    // Interrupted at moments from its start to its end: the read finishes
    // or stops, and either way leaves the whole save or nothing.
    int caught = 0;
    for (const useconds_t delay : {1000u, 5000u, 15000u, 40000u, 100000u}) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), "read", big.c_str(), out.c_str(), nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        usleep(delay);
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGINT);
            ++caught;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGINT) << status;
        const std::vector<std::string> left = treeOf(at("out"));
        EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"plain.bin"}) << "after " << delay << " us";
        if (!left.empty()) {
            EXPECT_TRUE(get("out/plain.bin") == plain) << "the output is not the whole save";
        }
        fs::remove(out);
    }
    EXPECT_GT(caught, 0) << "every read ended before its interrupt: the interrupt proved nothing";
}

}  // namespace
