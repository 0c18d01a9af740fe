// The walk every front end that has names on disk goes through: which names
// become files to convert, which are left out, and what is said of each, in
// the order the names were given and, inside a folder, by name.
#include "convert_test_support.h"

#include "Gathering.h"

namespace converttest {
namespace {

using quorvane::GatherRemark;
using Level = GatherRemark::Level;

class Gathering : public ConvertTest {};

// A remark cut down to the two parts the tables compare; the equality operator lets whole vectors
// of them be checked at once.
struct Said {
    Level level;
    std::string sentence;
    bool operator==(const Said& o) const { return level == o.level && sentence == o.sentence; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Said.
// The level's number is the index into the names, so they must keep the order of the enum.
void PrintTo(const Said& s, std::ostream* os) {
    static const char* const levels[] = {"failure", "told", "note"};
    *os << levels[static_cast<int>(s.level)] << ": " << s.sentence;
}

// Keeps the order of the remarks, so the tables check the sequence as well as the wording.
std::vector<Said> saidOf(const quorvane::Gathered& g) {
    std::vector<Said> out;
    for (const GatherRemark& r : g.remarks)
        out.push_back({r.level, r.sentence});
    return out;
}

// Marks a name that is not on disk, so that one list shows both the order of the files and whether
// each exists.
std::vector<std::string> pathsOf(const quorvane::Gathered& g) {
    std::vector<std::string> out;
    for (const quorvane::FolderInput& in : g.files)
        out.push_back(in.path + (in.exists ? "" : " (missing)"));
    return out;
}

TEST_F(Gathering, EachNameIsTakenOnceAndWhatIsLeftOutIsSaidAtItsLevel) {
    // b.srm is written before a.srm, so a walk that merely followed the order of creation would
    // not give the sorted list expected below.
    fs::create_directories("card/deep");
    writeBytes("card/b.srm", saveLike(64, 1));
    writeBytes("card/a.srm", saveLike(64, 2));
    writeBytes("card/a.srm.sav", {});  // a's work file, by name
    writeBytes("card/deep/c.srm", saveLike(64, 3));
    // The link's target is relative to the folder that holds it, so this one leads to card/b.srm.
    fs::create_symlink("b.srm", "card/link.srm");
    ASSERT_EQ(mkfifo("card/pipe", 0600), 0);
    fs::create_symlink("card", "again");  // the same folder under a second name

    struct Case {
        const char* name;
        std::vector<std::string> given;
        bool recursive;
        std::vector<std::string> files;
        std::vector<Said> said;
    };
    // The same link is treated in two ways: met during a walk it is skipped with a note, but named
    // directly it is followed and found to be card/b.srm again. Likewise again/deep is recognised
    // as card/deep although the paths differ.
    const std::vector<Case> cases = {
        {"a folder without -r fails", {"card"}, false, {}, {{Level::failure, "card: is a directory (use -r to go through it)"}}},
        {"a folder walked, by name",
         {"card"},
         true,
         {"card/a.srm", "card/b.srm", "card/deep/c.srm"},
         {{Level::note, "card/a.srm.sav: work file of card/a.srm, left out"},
          {Level::note, "card/link.srm: symbolic link, not followed"},
          {Level::note, "card/pipe: not a regular file, left out"}}},
        {"a second name of a folder is told, not failed",
         {"card/deep", "again/deep"},
         true,
         {"card/deep/c.srm"},
         {{Level::told, "again/deep: same folder as card/deep; done once"}}},
        {"a second name of a file, a link named by the person, is told",
         {"card/b.srm", "card/link.srm"},
         false,
         {"card/b.srm"},
         {{Level::told, "card/link.srm: same file as card/b.srm; done once"}}},
        {"a missing name is kept once, for the conversion to report",
         {"gone.srm", "gone.srm"},
         false,
         {"gone.srm (missing)"},
         {}},
    };
    // All rows share the one tree built above and nothing is reset between them, so a row must not
    // change the disk.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quorvane::Gathered g = quorvane::gatherInputs(c.given, c.recursive);
        EXPECT_EQ(pathsOf(g), c.files);
        EXPECT_EQ(saidOf(g), c.said);
    }
}

TEST_F(Gathering, AnOutputFolderIsAFolderOrNothingYet) {
    writeBytes("file", saveLike(8, 4));
    EXPECT_EQ(quorvane::outputFolderProblem("file"), "file: not a folder");
    // An empty string means no objection. Neither not nor not/yet exists at this point, so this
    // check has to run before the call that makes them.
    EXPECT_EQ(quorvane::outputFolderProblem("not/yet"), "");
    EXPECT_EQ(quorvane::makeOutputFolder("not/yet"), "");
    EXPECT_TRUE(isFolder("not/yet"));
    // A regular file stands where the parent folder would have to be, so creation fails and the
    // system's own error text ends the sentence.
    EXPECT_EQ(quorvane::makeOutputFolder("file/below"), "file/below: cannot be made (Not a directory)");
}

// What was at each output when the batch was gathered. A link to nothing
// counts as nothing: the making never follows it, and refuses the name.
TEST_F(Gathering, OutputsSayWhichNamesNothingStandsAt) {
    for (const char* name : {"a.sav", "b.sav", "c.sav", "d.sav"})
        writeBytes(name, saveLike(8, 4));
    fs::create_directory("out");
    writeBytes("out/a.srm", saveLike(8, 5));
    ASSERT_EQ(symlink("nowhere", "out/c.srm"), 0);
    fs::create_directory("out/d.srm");
    const quorvane::Gathered g = quorvane::gatherInputs({"a.sav", "b.sav", "c.sav", "d.sav"}, false);
    const quorvane::FolderOutputs o = quorvane::outputsInFolder("out", g.files, ".srm", true, false, "read");
    EXPECT_EQ(o.names, (std::vector<std::string>{"out/a.srm", "out/b.srm", "out/c.srm", "out/d.srm"}));
    EXPECT_EQ(o.absent, (std::vector<bool>{false, true, true, false}));
    const quorvane::FolderOutputs none = quorvane::outputsInFolder("not/yet", g.files, ".srm", true, false, "read");
    EXPECT_EQ(none.absent, (std::vector<bool>(4, true)));
}

}  // namespace
}  // namespace converttest
