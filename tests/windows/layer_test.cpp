// The conversion layer's rules as they hold on Windows, through the Windows
// side of the platform seam: the same containers and sentences as on Linux,
// and each fault the C library's POSIX look-alikes showed under wine.
#include "windows_test_support.h"

#include <cstdio>
#include <string>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

#include "Conversion.h"
#include "Platform.h"

namespace {

using namespace wintest;
using quorvane::Kind;
using quorvane::Role;
using quorvanetest::randomBytes;
using quorvanetest::saveLike;
using quorvanetest::storedContainer;

// A bare name, so it resolves against the current folder, which WinTest::SetUp points at a fresh
// folder for each test.
const std::string kSave = "Zelda.srm";
// The save's name with ".sav" added. Tests create this file themselves to stage a conflict, a held
// lock or an interrupted run, and look for it afterwards to see that a conversion cleaned up.
const std::string kWork = "Zelda.srm.sav";

// Adds nothing to WinTest but a suite name. GoogleTest builds a new fixture for each TEST_F, so
// tests do not see each other's files, but the rows of a table inside one test share a folder.
// Such a test calls clearDir() between rows where leftovers would matter.
class Layer : public WinTest {};

// ---- writing in place ------------------------------------------------------

TEST_F(Layer, WritesTheContainerZlibWouldMake) {
    struct Case {
        const char* what;
        Bytes plain;
    };
    // The text row is there to catch a stream opened in text mode: the C runtime would turn '\n'
    // into "\r\n" on writing, and on reading would drop '\r' before '\n' and take 0x1a as the end
    // of the file.
    const Case cases[] = {
        {"one byte", {0x42}},
        {"text with line ends, kept as they are", {'a', '\n', 'b', '\r', '\n', 0x1a, 'c', '\n'}},
        {"random bytes", randomBytes(5000, 7)},
        {"a save's runs and data", saveLike(128 * 1024, 3)},
    };
    for (const Case& c : cases) {
        for (const bool compress : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (compress ? ", compressed" : ", stored"));
            // Written again for each setting, because the pass before left a container under this
            // name and a second conversion would be refused as alreadyContainer.
            writeBytes(kSave, c.plain);
            quorvane::WriteOptions how;
            how.compress = compress;
            const quorvane::Outcome o = quorvane::writeInPlace(kSave, how);
            EXPECT_EQ(o.kind, Kind::done) << o.sentence;
            EXPECT_EQ(o.sentence, kSave + (compress ? ": written, compressed" : ": written, stored"));
            // The file is compared byte for byte with a container built by the reference helpers,
            // so a change in the header or in the compressor's output fails here even if the
            // result would still decode.
            EXPECT_EQ(readBytes(kSave), compress ? compressedOf(c.plain) : storedContainer(c.plain));
            // A work-file identity that never matched left an empty NAME.sav.
            EXPECT_EQ(entriesOf("."), std::vector<std::string>{kSave});
        }
    }
}

TEST_F(Layer, RefusesWhatItMustNotConvertAndChangesNothing) {
    // The lambdas in the table capture these two by reference, so they have to be declared before
    // it and outlive it. They are also what the checks after each call compare with.
    const Bytes plain = randomBytes(300, 1);
    const Bytes person = {'m', 'i', 'n', 'e'};
    struct Case {
        const char* what;
        // Sets up the folder for one row. It runs inside the loop and not while the table is
        // built, so each row starts from the folder the previous clearDir() emptied.
        std::function<void()> make;
        Kind kind;
        std::string sentence;
    };
    const Case cases[] = {
        {"an empty file", [] { writeBytes(kSave, {}); }, Kind::empty, "Zelda.srm: empty file; nothing to convert"},
        {"a folder", [] { fs::create_directory(pathOf(kSave)); }, Kind::notAFile, "Zelda.srm: is a folder, not a file"},
        {"nothing", [] {}, Kind::systemError, "Zelda.srm: cannot be read (No such file or directory)"},
        {"a read-only file", [&] { writeBytes(kSave, plain); setReadOnly(kSave); }, Kind::writeProtected,
         "Zelda.srm: write-protected; nothing done"},
        {"a container", [&] { writeBytes(kSave, compressedOf(plain)); }, Kind::alreadyContainer,
         "Zelda.srm: already a Retron 5 container"},
        {"a container cut short",
         [&] {
             // The header is left whole and still promises 300 bytes, while the last 10 are gone.
             // That makes this a damaged container and not a plain save, and wrapping it again
             // would bury the damage.
             Bytes c = storedContainer(plain);
             c.resize(c.size() - 10);
             writeBytes(kSave, c);
         },
         Kind::damagedContainer,
         "Zelda.srm: looks like a Retron 5 container but does not read (its data ends before its header says); not wrapped"},
        {"a person's file as its work file", [&] { writeBytes(kSave, plain); writeBytes(kWork, person); },
         Kind::workFileInTheWay,
         "Zelda.srm: Zelda.srm.sav is in the way (a file that is not an unfinished conversion of this save); move or rename it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Taken after make() and before the call. entriesOf sorts its names, so the two lists can
        // be compared directly, and a leftover work file would show as an extra entry.
        const std::vector<std::string> before = entriesOf(".");
        // readBytes records a test failure when it cannot open its file, so the rows where the
        // save is a folder or is missing have to be kept away from it.
        const Bytes saveBefore = fs::is_regular_file(pathOf(kSave)) ? readBytes(kSave) : Bytes();
        const quorvane::Outcome o = quorvane::writeInPlace(kSave);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.sentence, c.sentence);
        EXPECT_EQ(entriesOf("."), before);
        if (fs::is_regular_file(pathOf(kSave))) {
            EXPECT_EQ(readBytes(kSave), saveBefore);
        }
        // In the one row that makes this file, it must still hold the person's bytes. In the other
        // rows the entry list above already shows that no such file appeared.
        if (present(kWork)) {
            EXPECT_EQ(readBytes(kWork), person);
        }
        // Also lifts the read-only attribute before deleting. Without that the write-protected
        // save would stay and the next row could not write its own.
        clearDir();
    }
}

// Another program converting the save holds its work file's lock, here
// through a second handle of this process, kept by its bare descriptor as a
// batch keeps its files waiting for their sync.
TEST_F(Layer, ASaveBeingConvertedElsewhereIsBusyUntilItsLockGoes) {
    // The order matters: the work file is opened, then locked through its stream, then parked,
    // after which the test holds it by the descriptor alone.
    const Bytes plain = randomBytes(100, 2);
    writeBytes(kSave, plain);
    FILE* held = nullptr;
    bool created = false;
    ASSERT_EQ(platform::openWorkFile(kWork, &held, &created), 0);
    ASSERT_EQ(platform::tryLock(held), 0);
    int parked = -1;
    ASSERT_EQ(platform::park(held, &parked), 0);

    quorvane::Outcome o = quorvane::writeInPlace(kSave);
    EXPECT_EQ(o.kind, Kind::busy);
    EXPECT_EQ(o.sentence, "Zelda.srm: being converted by another program; try again");
    // A refused conversion must leave the save's bytes alone, and the retry below needs them
    // unchanged.
    EXPECT_EQ(readBytes(kSave), plain);

    // Closing the descriptor lets the lock go but leaves the work file behind, still empty. The
    // second call therefore also shows that an empty leftover is taken over and not reported as
    // being in the way.
    platform::closeDescriptor(parked);
    o = quorvane::writeInPlace(kSave);
    EXPECT_EQ(o.kind, Kind::done) << o.sentence;
    // No options were given, so this also pins compression as the default for writeInPlace.
    EXPECT_EQ(readBytes(kSave), compressedOf(plain));
    EXPECT_FALSE(present(kWork));
}

// An emulator that has the save open without sharing its deletion keeps
// Windows from replacing it: the save stays as it was, with nothing beside it.
TEST_F(Layer, ASaveHeldOpenByAnotherProgramIsLeftAsItWas) {
    const Bytes plain = randomBytes(256, 13);
    writeBytes(kSave, plain);
    // Reading and writing are shared but FILE_SHARE_DELETE is left out. The conversion can thus
    // read the save, and fails at the last step, when the finished container should take its name.
    const HANDLE emulator = CreateFileW(wide(kSave).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(emulator, INVALID_HANDLE_VALUE);
    const quorvane::Outcome o = quorvane::writeInPlace(kSave);
    // Closed before the checks, which do not stop the test when they fail, so the handle cannot
    // keep TearDown from deleting the file.
    CloseHandle(emulator);
    EXPECT_EQ(o.kind, Kind::notReplaced) << o.sentence;
    // rfind with position 0 tests for a prefix. The rest of the sentence is the system's own
    // reason, whose wording the test leaves open.
    EXPECT_EQ(o.sentence.rfind("Zelda.srm: cannot be replaced by its container (", 0), 0u) << o.sentence;
    EXPECT_EQ(readBytes(kSave), plain);
    EXPECT_EQ(entriesOf("."), std::vector<std::string>{kSave});
}

// One that shares it with no one is told as in use, not as the system's
// "busy", and nothing is left beside it.
TEST_F(Layer, ASaveAnotherProgramSharesWithNoOneIsToldAsInUse) {
    const Bytes plain = randomBytes(256, 14);
    writeBytes(kSave, plain);
    const HANDLE emulator = CreateFileW(wide(kSave).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(emulator, INVALID_HANDLE_VALUE);
    const quorvane::Outcome o = quorvane::writeInPlace(kSave);
    CloseHandle(emulator);
    EXPECT_EQ(o.kind, Kind::inUse) << o.sentence;
    EXPECT_EQ(o.sentence, "Zelda.srm: in use by another program; nothing done, close it there and try again");
    EXPECT_EQ(readBytes(kSave), plain);
    EXPECT_EQ(entriesOf("."), std::vector<std::string>{kSave});
    EXPECT_EQ(quorvane::writeInPlace(kSave).kind, Kind::done);
}

// msvcrt takes fopen's "x" as nothing and would empty what is there.
TEST_F(Layer, AnExclusiveCreateNeverTouchesAFileThatIsThere) {
    const Bytes old = {'o', 'l', 'd'};
    writeBytes("taken", old);
    FILE* f = nullptr;
    // The error comes back as an errno value, not as -1 with errno set, and the stream pointer
    // stays null, so there is nothing to close on this path.
    EXPECT_EQ(platform::createExclusive("taken", &f), EEXIST);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(readBytes("taken"), old);
    ASSERT_EQ(platform::createExclusive("new", &f), 0);
    EXPECT_EQ(std::fwrite("x\n", 1, 2, f), 2u);
    // The stream has to be closed before the file is read back, since the two bytes may sit in its
    // buffer until then.
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(readBytes("new"), (Bytes{'x', '\n'}));  // and in binary mode
}

// What Windows keeps beside a file's bytes, as POSIX systems keep its mode.
TEST_F(Layer, AConvertedSaveKeepsItsAttributes) {
    const DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "read onto an output that is there" : "written in place");
        // The first pass leaves a hidden Zelda.srm. Starting from an empty folder gives the second
        // pass new files that carry no attributes from it.
        clearDir();
        const Bytes plain = randomBytes(300, 12);
        writeBytes(kSave, reading ? compressedOf(plain) : plain);
        // The file that gets replaced, and so the one whose attributes are at stake: the output
        // when reading, the save itself when writing in place.
        const std::string changed = reading ? "Zelda.out" : kSave;
        if (reading)
            writeBytes(changed, {'o', 'l', 'd'});
        ASSERT_TRUE(SetFileAttributesW(wide(changed).c_str(), wanted));
        // The attributes are read back before the conversion, so a file system that drops them
        // leads to a skip and is not blamed on the conversion.
        if ((GetFileAttributesW(wide(changed).c_str()) & wanted) != wanted)
            GTEST_SKIP() << "this file system keeps no hidden attribute";
        const quorvane::Outcome o = reading ? quorvane::readOut(kSave, changed) : quorvane::writeInPlace(kSave);
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        // The mask ignores bits the volume may add but keeps read-only in view. Hidden 0x02 and
        // archive 0x20 give 0x22 under a mask of 0x23, so a file left read-only gives 0x23 and
        // fails. A missing file fails too, as its 0xFFFFFFFF also masks to 0x23.
        EXPECT_EQ(GetFileAttributesW(wide(changed).c_str()) & (wanted | FILE_ATTRIBUTE_READONLY), wanted);
    }
}

// The access rules given to the save itself, as POSIX systems keep its ACLs.
TEST_F(Layer, AConvertedSaveKeepsItsOwnAccessRules) {
    // Read for the machine's users, everything for everyone, nothing from the folder.
    const wchar_t* const rules = L"D:P(A;;FR;;;BU)(A;;FA;;;WD)";
    // Returns the file's access list as SDDL text, so that two lists can be compared as strings,
    // or an empty string when either call fails. Both the descriptor and the text are allocated by
    // Windows and are released with LocalFree.
    auto rulesOf = [](const std::string& name) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (GetNamedSecurityInfoW(wide(name).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr, &sd) != ERROR_SUCCESS)
            return std::wstring();
        LPWSTR text = nullptr;
        std::wstring out;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                 nullptr)) {
            out = text;
            LocalFree(text);
        }
        LocalFree(sd);
        return out;
    };
    const Bytes plain = randomBytes(300, 14);
    writeBytes(kSave, plain);
    PSECURITY_DESCRIPTOR wanted = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(rules, SDDL_REVISION_1, &wanted, nullptr));
    // This local hides the helper function present() for the rest of the test.
    BOOL present = FALSE, defaulted = FALSE;
    // GetSecurityDescriptorDacl makes this point into the descriptor and copies nothing, so
    // `wanted` may be freed only after the list has been set on the file.
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
    // The call takes a non-const name, hence the address of the first character. The temporary
    // string lives until the call returns. The PROTECTED flag keeps entries inherited from the
    // folder out of the list.
    const DWORD set = SetNamedSecurityInfoW(&wide(kSave)[0], SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
    LocalFree(wanted);
    const std::wstring before = rulesOf(kSave);
    // Decides whether the rest can prove anything. The read-for-users entry must have survived
    // being set; when rulesOf failed, its empty string is not a match either and the test is
    // skipped.
    if (set != ERROR_SUCCESS || before.find(L"(A;;FR;;;BU)") == std::wstring::npos)
        GTEST_SKIP() << "access rules set here do not stay (wine makes them from the Unix mode): " << utf8(before);

    const quorvane::Outcome o = quorvane::writeInPlace(kSave);
    EXPECT_EQ(o.kind, Kind::done) << o.sentence;
    // Shows that the file really was replaced. Unchanged rules on an unconverted save would prove
    // nothing.
    EXPECT_EQ(readBytes(kSave), compressedOf(plain));
    EXPECT_EQ(utf8(rulesOf(kSave)), utf8(before));
}

// ---- reading ---------------------------------------------------------------------

// msvcrt's rename refuses a name that is taken: every output that already
// exists, and every container read onto itself.
TEST_F(Layer, ReadingReplacesAnOutputThatIsThere) {
    const Bytes plain = saveLike(20000, 4);
    struct Case {
        const char* what;
        std::string output;
    };
    const Case cases[] = {
        {"another file", "Zelda.out"},
        {"the container itself", kSave},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearDir();
        writeBytes(kSave, compressedOf(plain));
        // When the output is the container itself, writing the old bytes here would destroy the
        // input.
        if (c.output != kSave)
            writeBytes(c.output, {'o', 'l', 'd'});
        const quorvane::Outcome o = quorvane::readOut(kSave, c.output);
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        EXPECT_EQ(o.sentence, kSave + ": read into " + c.output);
        EXPECT_EQ(readBytes(c.output), plain);
        // One name when the container is read onto itself, otherwise two. They are added as
        // "Zelda.srm", "Zelda.out" and need the sort, because entriesOf puts "Zelda.out" first
        // ('o' comes before 's').
        std::vector<std::string> expected{kSave};
        if (c.output != kSave)
            expected.push_back(c.output);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entriesOf("."), expected);  // no temporary left
    }
}

TEST_F(Layer, ReadingTakesTheWorkFileAnInterruptedConversionLeft) {
    const Bytes plain = randomBytes(700, 5);
    // Just the work file is made. The save's own name does not exist, so readOut(kSave, ...) can
    // succeed only by turning to the file beside it.
    writeBytes(kWork, compressedOf(plain));
    const quorvane::Outcome o = quorvane::readOut(kSave, "out.srm");
    EXPECT_EQ(o.kind, Kind::done) << o.sentence;
    EXPECT_TRUE(o.fromWorkFile);
    // Where the bytes came from is told in the note and the flag, apart from the outcome's kind,
    // which stays done.
    EXPECT_EQ(o.note, "Zelda.srm: read from Zelda.srm.sav, which a conversion that did not finish left beside it");
    EXPECT_EQ(readBytes("out.srm"), plain);
}

TEST_F(Layer, ReadingRefusesWhatIsNoContainer) {
    struct Case {
        const char* what;
        Bytes file;
        Kind kind;
        std::string sentence;
    };
    Bytes flipped = storedContainer(randomBytes(200, 6));
    // Byte 40 lies past the 24-byte header, at offset 16 of the payload. The header stays valid,
    // so the file passes the earlier checks, and a CRC-32 detects any single flipped bit.
    flipped[40] ^= 0x01;
    // The rows fail at different stages: the four-byte file is shorter than the header, the 100
    // random bytes are long enough for one but are no container, and the flipped one fails at its
    // checksum.
    const Case cases[] = {
        {"a plain file", randomBytes(100, 8), Kind::notAContainer, "Zelda.srm: not a Retron 5 container or damaged"},
        {"a short file", {'R', 'T', 'N', '5'}, Kind::tooShort,
         "Zelda.srm: not a Retron 5 container (shorter than its 24-byte header)"},
        {"a damaged payload", flipped, Kind::crcMismatch,
         "Zelda.srm: not a Retron 5 container or damaged (its CRC-32 does not match)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row overwrites the save, so the folder needs no clearing, and out.srm must be
        // absent after every row.
        writeBytes(kSave, c.file);
        const quorvane::Outcome o = quorvane::readOut(kSave, "out.srm");
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.sentence, c.sentence);
        EXPECT_FALSE(present("out.srm"));
    }
}

// ---- identity ---------------------------------------------------------------------

// msvcrt's stat gives every file inode 0, and its fstat device 0.
TEST_F(Layer, FilesAreToldApartByVolumeAndIndex) {
    // Both files hold the same single byte, so neither size nor content can tell them apart and
    // the comparison rests on identity alone.
    writeBytes("a", {1});
    writeBytes("b", {1});
    ASSERT_TRUE(CreateHardLinkW(L"a-too", L"a", nullptr));
    platform::FileInfo a, b, aToo, aOpen;
    ASSERT_EQ(platform::fileInfo("a", true, &a), 0);
    ASSERT_EQ(platform::fileInfo("b", true, &b), 0);
    ASSERT_EQ(platform::fileInfo("a-too", false, &aToo), 0);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id, aToo.id);
    // Two names, "a" and "a-too", lead to this file. The information has to be taken after the
    // link is made to show both.
    EXPECT_EQ(a.links, 2u);
    FILE* f = nullptr;
    ASSERT_EQ(platform::openForReading("a", &f), 0);
    ASSERT_EQ(platform::fileInfo(f, &aOpen), 0);
    EXPECT_EQ(aOpen.id, a.id);  // the open file is the named one
    EXPECT_TRUE(platform::stillNames("a", f));
    EXPECT_FALSE(platform::stillNames("b", f));
    std::fclose(f);
}

TEST_F(Layer, AWorkFileWithASecondNameIsInTheWay) {
    const Bytes plain = randomBytes(50, 9);
    writeBytes(kSave, plain);
    // An empty work file by itself would be taken over, as the test of a busy save shows. Here its
    // second name is what makes the conversion refuse it.
    writeBytes("elsewhere", {});
    ASSERT_TRUE(CreateHardLinkW(wide(kWork).c_str(), L"elsewhere", nullptr));
    const quorvane::Outcome o = quorvane::writeInPlace(kSave);
    EXPECT_EQ(o.kind, Kind::workFileInTheWay);
    EXPECT_EQ(readBytes(kSave), plain);
    // Both names share one file, so container bytes written through the work name would have shown
    // up here.
    EXPECT_EQ(readBytes("elsewhere"), Bytes());
}

// ---- names and paths --------------------------------------------------------------

// Names the ANSI code page cannot hold, and paths past MAX_PATH.
TEST_F(Layer, AnyNameIsFound) {
    // Each turn adds 61 characters, so five turns give 305, and with "Zelda.srm" the path has 314,
    // past MAX_PATH's 260. Each folder name stays at 60, well within the limit for a single name.
    std::string deep;
    while (deep.size() < 300)
        deep += std::string(60, 'd') + "\\";
    struct Case {
        const char* what;
        std::string folder;
        std::string name;
    };
    // The third name holds one character of four UTF-8 bytes that becomes two UTF-16 units, so a
    // conversion that handles units singly would break it.
    const Case cases[] = {
        {"Japanese", "", "ゼルダの伝説.srm"},
        {"accents", "Pokémon", "Édition Œuf.sav"},
        {"outside the basic plane", "", "save \xF0\x9F\x8E\xAE.srm"},
        {"a path of 300 characters and more", deep, "Zelda.srm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.folder.empty())
            fs::create_directories(pathOf(c.folder));
        // The deep folder already ends in a backslash, and joinPath adds no second one.
        const std::string name = c.folder.empty() ? c.name : platform::joinPath(c.folder, c.name);
        const Bytes plain = randomBytes(1000, 10);
        writeBytes(name, plain);
        ASSERT_GE(name.size(), c.name.size());
        quorvane::Outcome o = quorvane::writeInPlace(name);
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        EXPECT_EQ(readBytes(name), compressedOf(plain));
        EXPECT_FALSE(present(name + ".sav"));
        o = quorvane::readOut(name, name + ".out");
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        EXPECT_EQ(readBytes(name + ".out"), plain);
        // Inspected after the read, so it also shows that reading into another file leaves the
        // container in place.
        EXPECT_EQ(quorvane::inspect(name).outcome.sentence, name + ": a Retron 5 container");
    }
}

// A plain TEST, because these functions work on the text of a path and need no folder or file.
TEST(Paths, BackslashesAndDrivesSeparate) {
    struct Case {
        std::string path, folder, base;
    };
    // A root keeps its separator, since "C:" without one means the current folder of that drive.
    // "C:Zelda.srm" is relative to that folder, hence "C:." and not "C:\". A share's root keeps
    // its trailing backslash in the same way.
    const Case cases[] = {
        {"Zelda.srm", ".", "Zelda.srm"},
        {"saves\\Zelda.srm", "saves", "Zelda.srm"},
        {"saves/Zelda.srm", "saves", "Zelda.srm"},
        {"saves\\snes/Zelda.srm", "saves\\snes", "Zelda.srm"},
        {"C:\\Zelda.srm", "C:\\", "Zelda.srm"},
        {"C:Zelda.srm", "C:.", "Zelda.srm"},
        {"c:\\saves\\Zelda.srm", "c:\\saves", "Zelda.srm"},
        {"\\Zelda.srm", "\\", "Zelda.srm"},
        {"\\\\server\\share\\Zelda.srm", "\\\\server\\share\\", "Zelda.srm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::folderOf(c.path), c.folder);
        EXPECT_EQ(platform::baseName(c.path), c.base);
    }
    EXPECT_EQ(platform::joinPath("saves", "a"), "saves\\a");
    // A separator that is already there is kept as it was given, forward slash included.
    EXPECT_EQ(platform::joinPath("saves/", "a"), "saves/a");
    // A backslash here would change the meaning from the drive's current folder to its root.
    EXPECT_EQ(platform::joinPath("C:", "a"), "C:a");
    // An empty folder must not turn into a leading backslash, which would point at the root of the
    // drive.
    EXPECT_EQ(platform::joinPath("", "a"), "a");
}

TEST(Paths, DeviceNamesAreKnownInAnyCaseWithAnyExtension) {
    struct Case {
        std::string path;
        bool device;
    };
    // The last part of the path is judged, cut at its first dot or colon and with trailing spaces
    // dropped: "nul.tar.gz" and "aux .srm" are devices, "CON\Zelda.srm" is not. COM and LPT need
    // exactly one digit from 1 to 9, so COM0, LPT10 and COMA are ordinary names.
    const Case cases[] = {
        {"CON", true},           {"prn.srm", true},         {"Aux.srm.sav", true},  {"nul.tar.gz", true},
        {"COM1.srm", true},      {"com9", true},            {"LPT1.sav", true},     {"lpt9.SRM", true},
        {"saves\\AUX.srm", true}, {"C:/saves/nul", true},   {"aux .srm", true},     {"AUX:stream", true},
        {"COM0.srm", false},     {"LPT10.srm", false},      {"CONSOLE.srm", false}, {"AUXILIARY", false},
        {"xNUL.srm", false},     {"Zelda.AUX", false},      {"CON\\Zelda.srm", false}, {"COMA", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::isDeviceName(c.path), c.device);
    }
}

// Bytes written to a device name go to the device and the file is never made.
TEST_F(Layer, ADeviceNameIsRefusedAsAnOutputOrAWorkName) {
    const Bytes plain = randomBytes(300, 12);
    struct Case {
        const char* what;
        std::function<quorvane::Outcome(const std::string&)> convert;
        // Which file the outcome must blame. In the two in-place rows the refused name is the
        // save's own, and the expected role is that of the work file beside it.
        Role role;
    };
    const Case cases[] = {
        {"read", [](const std::string& n) { return quorvane::readOut(kSave, n); }, Role::output},
        {"read in a batch", [](const std::string& n) { return quorvane::readOut({{kSave, n}}).at(0); }, Role::output},
        {"write to", [](const std::string& n) { return quorvane::writeTo("plain.srm", n); }, Role::output},
        {"blank", [](const std::string& n) { return quorvane::writeBlank(n, {64, 0xFF}); }, Role::output},
        {"write in place", [](const std::string& n) { return quorvane::writeInPlace(n); }, Role::workFile},
        {"write in place in a batch",
         [](const std::string& n) { return quorvane::writeInPlace(std::vector<std::string>{n}).at(0); },
         Role::workFile},
    };
    for (const Case& c : cases) {
        // Each literal becomes a std::string here, as the sentences below are built by joining
        // strings.
        for (const std::string name : {"AUX.srm", "nul", "Com1.srm.sav"}) {
            SCOPED_TRACE(std::string(c.what) + " " + name);
            clearDir();
            // Both inputs are valid and in place, so the name is the one reason left for refusing.
            writeBytes(kSave, compressedOf(plain));
            writeBytes("plain.srm", plain);
            const quorvane::Outcome o = c.convert(name);
            EXPECT_EQ(o.kind, Kind::deviceName) << o.sentence;
            EXPECT_EQ(o.file, c.role);
            // The sentence opens with the input file: the container for reads, plain.srm for
            // writeTo. A blank has no input and an in-place conversion is its own, so both show
            // the refused name.
            const std::string shown = c.role == Role::workFile || std::string(c.what) == "blank" ? name
                                      : std::string(c.what) == "write to"                        ? "plain.srm"
                                                                                                 : kSave;
            EXPECT_EQ(o.sentence, c.role == Role::output
                                      ? shown + ": " + name + " is a name Windows keeps for a device; nothing written"
                                      : shown + ": a name Windows keeps for a device; rename it to convert it, "
                                                "nothing done");
            // Just the two inputs remain. The list is in byte order, where capital 'Z' comes
            // before small 'p'.
            EXPECT_EQ(entriesOf("."), (std::vector<std::string>{"Zelda.srm", "plain.srm"}));
            EXPECT_EQ(readBytes(kSave), compressedOf(plain));
        }
    }
}

TEST_F(Layer, WorksInFoldersNamedWithBackslashesAndDrives) {
    fs::create_directories(pathOf("saves\\snes"));
    const Bytes plain = randomBytes(400, 11);
    // Followed directly by a folder name, the drive alone makes a path relative to that drive's
    // current folder, which is the test's folder. This relies on the temporary folder's path
    // starting with a drive letter.
    const std::string drive = dir().substr(0, 2);  // "C:", the current folder's drive
    const std::string names[] = {"saves\\snes\\Zelda.srm", drive + "saves\\snes\\Mario.srm",
                                 platform::joinPath(dir(), "saves\\snes\\Kirby.srm")};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        writeBytes(name, plain);
        const quorvane::Outcome o = quorvane::writeInPlace(name);
        EXPECT_EQ(o.kind, Kind::done) << o.sentence;
        EXPECT_EQ(readBytes(name), compressedOf(plain));
    }
    // All three spellings, relative, drive-relative and absolute, must have led to the same
    // folder, and no work file may be left in it.
    EXPECT_EQ(entriesOf("saves\\snes"), (std::vector<std::string>{"Kirby.srm", "Mario.srm", "Zelda.srm"}));
}

// ---- sizes ------------------------------------------------------------------------

// With a 32-bit off_t a file's end past 4 GiB wraps round to a few bytes.
TEST_F(Layer, AContainerWithGigabytesBehindItsPayloadReads) {
    const Bytes plain = {'s', 'a', 'v', 'e', '!', '!', '!', '!', '!', '!'};
    writeBytes(kSave, storedContainer(plain));
    {
        HANDLE h = CreateFileW(wide(kSave).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end;
        end.QuadPart = (int64_t{1} << 32) + 20;  // wraps to 20, before the payload ends
        ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h));
        CloseHandle(h);
    }
    const quorvane::Inspection in = quorvane::inspect(kSave);
    EXPECT_TRUE(in.decodes) << in.outcome.sentence;
    const quorvane::Plain p = quorvane::readPlain(kSave);
    EXPECT_EQ(p.outcome.kind, Kind::done) << p.outcome.sentence;
    EXPECT_EQ(p.bytes, plain);
    // And as a plain save it is far too large to wrap.
    const quorvane::Outcome o = quorvane::writeInPlace(kSave, {true, true, {}});
    EXPECT_EQ(o.kind, Kind::tooLarge);
    EXPECT_EQ(o.sentence, "Zelda.srm: 2 GiB or larger; too large for a Retron 5 container");
}

// ---- batches ----------------------------------------------------------------------

// No volume sync here: each file of a step is synced and renamed by itself.
TEST_F(Layer, BatchesGiveWhatSingleCallsGive) {
    fs::create_directories(pathOf("a"));
    fs::create_directories(pathOf("b"));
    std::vector<std::string> names;
    std::vector<Bytes> plains;
    for (int i = 0; i < 12; ++i) {
        // Even numbers go to "b/" and odd ones to "a\", so neighbours in the batch lie in
        // different folders and both separators are used.
        names.push_back(std::string(i % 2 ? "a\\" : "b/") + "save" + std::to_string(i) + ".srm");
        // Sizes run from 3000 to 4100 bytes and differ from file to file, so results handed to the
        // wrong file would show.
        plains.push_back(saveLike(3000 + 100 * static_cast<size_t>(i), static_cast<uint32_t>(i)));
        writeBytes(names.back(), plains.back());
    }
    // Added after the names that have contents: names holds 13 entries and plains 12, which is why
    // the loops below run to plains.size().
    names.push_back("a\\missing.srm");
    const std::vector<quorvane::Outcome> written = quorvane::writeInPlace(names);
    // Stops the test here on a mismatch, since the loop below indexes the outcomes by the position
    // of their names.
    ASSERT_EQ(written.size(), names.size());
    for (size_t i = 0; i < plains.size(); ++i) {
        EXPECT_EQ(written[i].kind, Kind::done) << written[i].sentence;
        EXPECT_EQ(readBytes(names[i]), compressedOf(plains[i])) << names[i];
    }
    // One failing file gets its own outcome in its own place and does not stop the others.
    EXPECT_EQ(written.back().sentence, "a\\missing.srm: cannot be read (No such file or directory)");

    std::vector<quorvane::ReadJob> jobs;
    for (size_t i = 0; i < plains.size(); ++i)
        jobs.push_back({names[i], "out" + std::to_string(i)});
    const std::vector<quorvane::Outcome> read = quorvane::readOut(jobs);
    ASSERT_EQ(read.size(), jobs.size());
    for (size_t i = 0; i < plains.size(); ++i) {
        EXPECT_EQ(read[i].kind, Kind::done) << read[i].sentence;
        EXPECT_EQ(readBytes(jobs[i].output), plains[i]);
    }
    for (const char* folder : {"a", "b"})
        for (const std::string& e : entriesOf(folder))
            EXPECT_EQ(e.find(".sav"), std::string::npos) << e;
}

}  // namespace
