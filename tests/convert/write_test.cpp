// What writing in place converts, what it keeps of the file, and what it
// refuses with nothing changed.
#include "convert_test_support.h"

#include <sys/xattr.h>
#include "sanitizers.h"

namespace converttest {
namespace {

using quorvane::WriteOptions;
using quorvane::writeInPlace;

const Bytes kPlain = saveLike(30000, 5, 512, 128);

class WriteInPlace : public ConvertTest {};

TEST_F(WriteInPlace, GivesOneContainerOfTheSavesBytes) {
    const std::vector<std::pair<std::string, Bytes>> saves = {
        {"1 byte", Bytes{0x42}},
        {"a header's length", randomBytes(24, 1)},
        {"save-like", kPlain},
        {"random", randomBytes(70000, 2)},
        {"starts like a container, one letter off", concat(Bytes{'R', 'T', 'N', '4'}, kPlain)},
        {"the magic later on", concat(Bytes{'x'}, storedContainer(kPlain))},
    };
    for (const auto& [what, plain] : saves) {
        for (const bool compress : {true, false, {}}) {
            SCOPED_TRACE(what + (compress ? ", compressed" : ", stored"));
            clearDir();
            writeBytes(kSave, plain);
            const Outcome o = writeInPlace(kSave, {compress, false, {}});
            EXPECT_EQ(o.kind, Kind::done) << o.sentence;
            const Bytes file = readBytes(kSave);
            Bytes back;
            EXPECT_TRUE(unwrap(file, back));
            EXPECT_EQ(back, plain);
            EXPECT_EQ(isCompressed(file), compress);
            EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{kSave});
        }
    }
}

// A container, or what starts like one, would be wrapped a second time:
// refused, unless the person asks for exactly that.
TEST_F(WriteInPlace, WrapsAContainerOnlyWhenForced) {
    Hdr v2 = storedHdr(kPlain);
    v2.version = 2;
    const Bytes whole = compressedOf(kPlain);
    Bytes flipped = storedContainer(kPlain);
    flipped.back() ^= 1;
    const std::vector<std::tuple<std::string, Bytes, Kind>> cases = {
        {"stored container", storedContainer(kPlain), Kind::alreadyContainer},
        {"compressed container", whole, Kind::alreadyContainer},
        {"container of nothing", storedContainer({}), Kind::alreadyContainer},
        {"a byte changed", flipped, Kind::damagedContainer},
        {"cut short", Bytes(whole.begin(), whole.end() - 10), Kind::damagedContainer},
        {"the magic and little else", Bytes{'R', 'T', 'N', '5', 0, 1}, Kind::damagedContainer},
        {"version 2", concat(headerBytes(v2), kPlain), Kind::damagedContainer},
    };
    for (const auto& [what, bytes, refusal] : cases) {
        SCOPED_TRACE(what);
        clearDir();
        writeBytes(kSave, bytes);
        const Outcome refused = writeInPlace(kSave);
        EXPECT_EQ(refused.kind, refusal) << refused.sentence;
        EXPECT_EQ(refused.file, Role::source);
        EXPECT_EQ(readBytes(kSave), bytes);
        EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{kSave}) << "NAME.sav left behind";

        const Outcome forced = writeInPlace(kSave, {true, true, {}});
        EXPECT_EQ(forced.kind, Kind::done) << forced.sentence;
        EXPECT_EQ(unwrapped(kSave), bytes);
        EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{kSave});
    }
}

// The link's target is converted, its work file made beside it; the link
// itself stays the link it was.
TEST_F(WriteInPlace, FollowsALinkAndLeavesIt) {
    const std::string absolute = dir_ + "/saves/Zelda.srm";
    const std::vector<std::tuple<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
        {"beside it", {{"link.srm", "saves/Zelda.srm"}}},
        {"from inside the folder", {{"saves/link.srm", "Zelda.srm"}}},
        {"absolute", {{"link.srm", absolute}}},
        {"two links", {{"first.srm", "second.srm"}, {"second.srm", "saves/Zelda.srm"}}},
    };
    for (const auto& [what, links] : cases) {
        SCOPED_TRACE(what);
        clearDir();
        ASSERT_EQ(mkdir("saves", 0755), 0);
        writeBytes("saves/Zelda.srm", kPlain);
        for (const auto& [link, target] : links) {
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        }
        const auto before = treeOf(dir_);

        const Outcome o = writeInPlace(links.front().first);
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        EXPECT_EQ(unwrapped("saves/Zelda.srm"), kPlain);
        for (const auto& [link, target] : links)
            EXPECT_EQ(linkText(link), target) << link;
        EXPECT_EQ(treeOf(dir_), before) << "a work file or temporary stayed";
    }
}

// The work name that counts is the target's: a file named after the link
// is nobody's business here.
TEST_F(WriteInPlace, ThroughALinkTheTargetsWorkNameCounts) {
    writeBytes(kSave, kPlain);
    ASSERT_EQ(symlink(kSave.c_str(), "link.srm"), 0);
    writeBytes("link.srm.sav", {'n', 'o', 't', 'e'});
    EXPECT_EQ(writeInPlace("link.srm").kind, Kind::done);
    EXPECT_EQ(unwrapped(kSave), kPlain);
    EXPECT_EQ(readBytes("link.srm.sav"), (Bytes{'n', 'o', 't', 'e'}));

    writeBytes(kSave, kPlain);
    writeBytes(kWork, {'n', 'o', 't', 'e'});
    EXPECT_EQ(writeInPlace("link.srm").kind, Kind::workFileInTheWay);
    EXPECT_EQ(readBytes(kSave), kPlain);
}

// With a mask that would give any new file 0600, every other mode seen
// afterwards was put there on purpose.
TEST_F(WriteInPlace, KeepsThePermissionBits) {
    ScopedUmask mask(077);
    for (const mode_t mode : {0600, 0640, 0644, 0660, 0604, 0666, 0700, 0755, 0711}) {
        SCOPED_TRACE(std::to_string(mode));
        clearDir();
        writeBytes(kSave, kPlain);
        ASSERT_EQ(chmod(kSave.c_str(), mode), 0);
        const Outcome o = writeInPlace(kSave);
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        EXPECT_EQ(modeOf(kSave), mode);
        EXPECT_EQ(unwrapped(kSave), kPlain);
    }
}

// Owner and group need root to give away; set-id bits must survive the
// change of owner, which the kernel clears them on.
TEST_F(WriteInPlace, KeepsOwnerGroupAndSetIdBitsAsRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    const std::vector<std::tuple<uid_t, gid_t, mode_t>> cases = {
        {4321, 8765, 0640}, {4321, 8765, 06755}, {0, 8765, 02750}, {4321, 0, 04700}};
    for (const auto& [uid, gid, mode] : cases) {
        SCOPED_TRACE(std::to_string(uid) + ":" + std::to_string(gid) + " " + std::to_string(mode));
        clearDir();
        writeBytes(kSave, kPlain);
        ASSERT_EQ(chown(kSave.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(kSave.c_str(), mode), 0);
        const Outcome o = writeInPlace(kSave);
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        struct stat st;
        ASSERT_EQ(stat(kSave.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(unwrapped(kSave), kPlain);
    }
}

TEST_F(WriteInPlace, KeepsExtendedAttributes) {
    writeBytes(kSave, kPlain);
    const std::string text = "from the cartridge";
    const std::string binary("\x00\x01\xff\x00z", 5);
    if (setxattr(kSave.c_str(), "user.quorvane.origin", text.data(), text.size(), 0) != 0)
        GTEST_SKIP() << "this file system refuses user attributes: " << std::strerror(errno);
    ASSERT_EQ(setxattr(kSave.c_str(), "user.quorvane.raw", binary.data(), binary.size(), 0), 0);
    ASSERT_EQ(setxattr(kSave.c_str(), "user.quorvane.empty", "", 0, 0), 0);

    const Outcome o = writeInPlace(kSave);
    ASSERT_EQ(o.kind, Kind::done) << o.sentence;
    EXPECT_EQ(unwrapped(kSave), kPlain);
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"user.quorvane.origin", text}, {"user.quorvane.raw", binary}, {"user.quorvane.empty", ""}}) {
        char buf[64];
        const ssize_t n = getxattr(kSave.c_str(), name.c_str(), buf, sizeof buf);
        ASSERT_GE(n, 0) << name << " is gone";
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), value) << name;
    }
}

// Renaming over a protected file would get round its protection, and the
// system would let root do it: the layer refuses, root included.
TEST_F(WriteInPlace, LeavesAWriteProtectedSaveAlone) {
    for (const mode_t mode : {0444, 0400, 0555, 0440}) {
        for (const bool viaLink : {false, true, {}}) {
            SCOPED_TRACE(std::to_string(mode) + (viaLink ? " through a link" : ""));
            clearDir();
            writeBytes(kSave, kPlain);
            ASSERT_EQ(chmod(kSave.c_str(), mode), 0);
            if (viaLink) {
                ASSERT_EQ(symlink(kSave.c_str(), "link.srm"), 0);
            }
            const auto before = treeOf(dir_);
            const Outcome o = writeInPlace(viaLink ? "link.srm" : kSave);
            EXPECT_EQ(o.kind, Kind::writeProtected) << o.sentence;
            EXPECT_EQ(o.file, Role::source);
            EXPECT_EQ(readBytes(kSave), kPlain);
            EXPECT_EQ(modeOf(kSave), mode);
            EXPECT_EQ(treeOf(dir_), before);
        }
    }
}

// Nothing to convert: refused before anything is made beside it. Run in a
// child, so a FIFO that blocked would fail by the alarm instead of hanging.
TEST_F(WriteInPlace, RefusesWhatIsNoSave) {
    const std::vector<std::tuple<std::string, std::function<void()>, Kind>> cases = {
        {"empty", [] { writeBytes(kSave, {}); }, Kind::empty},
        {"a folder", [] { mkdir(kSave.c_str(), 0755); }, Kind::notAFile},
        {"a FIFO", [] { mkfifo(kSave.c_str(), 0644); }, Kind::notRegular},
        {"missing", [] {}, Kind::systemError},
        {"a dangling link", [] { symlink("gone.srm", kSave.c_str()); }, Kind::systemError},
    };
    for (const auto& [what, make, kind] : cases) {
        SCOPED_TRACE(what);
        clearDir();
        make();
        const auto before = treeOf(dir_);
        const int32_t got = inChild([] { return -static_cast<int32_t>(writeInPlace(kSave).kind); }, 10);
        EXPECT_EQ(got, -static_cast<int32_t>(kind)) << "1000 and up: killed by a signal";
        EXPECT_EQ(treeOf(dir_), before);
    }
}

// 255 bytes is the most a name may have here: a save whose work name would
// be longer is told so, and stays plain; one that just fits converts.
TEST_F(WriteInPlace, ANameWithNoRoomForItsWorkName) {
    for (const size_t length : {251, 252, 254}) {
        SCOPED_TRACE(length);
        clearDir();
        const std::string name(length, 'k');
        writeBytes(name, kPlain);
        const Outcome o = writeInPlace(name);
        if (length + 4 <= 255) {
            EXPECT_EQ(o.kind, Kind::done) << o.sentence;
            EXPECT_EQ(unwrapped(name), kPlain);
        } else {
            EXPECT_EQ(o.kind, Kind::nameTooLong);
            EXPECT_EQ(o.sentence, name + ": name too long for its work file " + name + ".sav; give it a shorter name");
            EXPECT_EQ(readBytes(name), kPlain);
        }
        EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{name});
    }
}

}  // namespace
// A game that saves while the conversion works must keep that save: the
// conversion sees the file changed and leaves it. The new bytes are written
// the moment the work file starts to fill, between the load and the rename.
TEST_F(WriteInPlace, ASaveWrittenDuringTheConversionIsKept) {
    const Bytes big = saveLike(48u << 20, 5);
    const Bytes fresh(1000, 'N');
    int refused = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        clearDir();
        writeBytes(kSave, big);
        const pid_t pid = fork();
        if (pid == 0) {
            WriteOptions stored;
            stored.compress = false;
            const Outcome o = writeInPlace(kSave, stored);
            _exit(o.kind == Kind::changedMeanwhile ? 3 : o.ok() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        struct stat st;
        bool filling = false;
        for (int i = 0; i < 200000 && !filling; ++i) {
            filling = lstat(kWork.c_str(), &st) == 0 && st.st_size > 0;
            if (!filling)
                usleep(50);
        }
        // Rewritten in place, as a game or an emulator does.
        FILE* f = std::fopen(kSave.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(fresh.data(), fresh.size(), 1, f), 1u);
        ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(fresh.size())), 0);
        std::fclose(f);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const Bytes now = readBytes(kSave);
        if (WEXITSTATUS(status) == 3) {
            ++refused;
            EXPECT_TRUE(now == fresh) << "the new save is gone";
            EXPECT_FALSE(fs::exists(kWork)) << "the refused work file stays";
        } else {
            // Done before the game wrote: the game's bytes went into the container's place.
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_TRUE(now == fresh) << "the new save is gone";
        }
    }
    EXPECT_GT(refused, 0) << "the change never fell inside a conversion: the test proved nothing";
}

// A container written elsewhere: the save is only read, and the output is
// made whole or not at all, kept when asked to keep one of other bytes.
TEST_F(WriteInPlace, WriteToAnotherFileLeavesTheSave) {
    const Bytes plain = saveLike(9000, 70);
    writeBytes(kSave, plain);
    const Outcome o = quorvane::writeTo(kSave, "card.sav");
    EXPECT_EQ(o.kind, Kind::done) << o.sentence;
    EXPECT_EQ(o.sentence, "Zelda.srm: written, compressed, into card.sav");
    EXPECT_EQ(readBytes("card.sav"), compressedOf(plain));
    EXPECT_EQ(readBytes(kSave), plain);

    writeBytes("other.sav", Bytes{9, 9});
    EXPECT_EQ(quorvane::writeTo(kSave, "other.sav", {}, true).kind, Kind::existingOutput);
    EXPECT_EQ(readBytes("other.sav"), (Bytes{9, 9}));
    // A batch that found no output when it gathered refuses one that has come
    // since, even the very container it would write.
    for (const std::string& since : {std::string("other.sav"), std::string("card.sav")}) {
        const Bytes before = readBytes(since);
        const std::vector<Outcome> late = quorvane::writeTo({quorvane::ReadJob{kSave, since, true}}, {}, true);
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].kind, Kind::existingOutput) << late[0].sentence;
        EXPECT_EQ(readBytes(since), before);
    }
    const Outcome again = quorvane::writeTo(kSave, "card.sav", {}, true);
    EXPECT_EQ(again.kind, Kind::done);
    EXPECT_EQ(again.sentence, "Zelda.srm: card.sav already up to date");
    // Stored instead of compressed is another container: kept.
    quorvane::WriteOptions stored;
    stored.compress = false;
    EXPECT_EQ(quorvane::writeTo(kSave, "card.sav", stored, true).kind, Kind::existingOutput);
    EXPECT_EQ(quorvane::writeTo(kSave, "card.sav", stored, false).kind, Kind::done);
    EXPECT_EQ(readBytes("card.sav"), storedContainer(plain));
    // A container is not wrapped again, and nothing is made for it.
    EXPECT_EQ(quorvane::writeTo("card.sav", "twice.sav").kind, Kind::alreadyContainer);
    EXPECT_FALSE(fs::exists("twice.sav"));
    EXPECT_EQ(strayTemporaries(dir_), std::vector<std::string>{});
}

// Out of descriptors, a conversion fails as what it is: not as a save that
// another program changed or one that is damaged, which would send the
// person looking for a fault that is not there. Each limit runs out at
// another open.
TEST_F(WriteInPlace, RunningOutOfDescriptorsIsToldAsSuch) {
#if QUORVANE_ADDRESS_SANITIZER
    // The sanitizers' own checks open pipes: with a handful of descriptors
    // they fail and report the program's objects as broken.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    const Bytes plain = saveLike(20000, 71);
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<Outcome()> convert;
    };
    const Case cases[] = {
        {"write", [&] { writeBytes(kSave, plain); }, [] { return writeInPlace(kSave); }},
        {"write in a batch", [&] { writeBytes(kSave, plain); },
         [] { return writeInPlace(std::vector<std::string>{kSave}).at(0); }},
        // An interrupted conversion's work file, checked against the save beside it.
        {"read beside a work file",
         [&] {
             writeBytes(kSave, plain);
             writeBytes(kWork, compressedOf(plain));
         },
         [] { return quorvane::readOut(kSave, "out.srm"); }},
    };
    for (const Case& c : cases) {
        bool toldAsSuch = false;
        for (rlim_t limit = 1; limit <= 64; ++limit) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(limit) + " descriptors");
            clearDir();
            c.make();
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                close(ends[0]);
                // Written a moment ago, the save's times cannot tell a later
                // change: where no lease is taken, it is read again.
                writeBytes(kSave, readBytes(kSave));
                const rlimit fds{limit, limit};
                if (setrlimit(RLIMIT_NOFILE, &fds) != 0)
                    _exit(124);
                const Outcome o = c.convert();
                const std::string told = (o.ok() ? "ok " : "no ") + o.sentence;
                _exit(write(ends[1], told.data(), told.size()) == static_cast<ssize_t>(told.size()) ? 0 : 125);
            }
            ASSERT_GT(pid, 0);
            close(ends[1]);
            std::string told;
            char chunk[512];
            for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;)
                told.append(chunk, static_cast<size_t>(n));
            close(ends[0]);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << told;
            const bool why = told.find("(Too many open files)") != std::string::npos;
            EXPECT_TRUE(told.rfind("ok ", 0) == 0 || why) << told;
            EXPECT_EQ(told.find("changed by another program"), std::string::npos) << told;
            toldAsSuch = toldAsSuch || why;
            const Bytes now = readBytes(kSave);
            EXPECT_TRUE(now == plain || now == compressedOf(plain)) << "the save is lost: " << told;
        }
        EXPECT_TRUE(toldAsSuch) << c.what << ": no limit was ever reached";
    }
}

}  // namespace converttest
