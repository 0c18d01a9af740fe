// The sentences a front end prints about its own steps, as the layer makes
// them: the page's button a choice points to and the line that sums up a run.
#include "convert_test_support.h"

#include "Sentences.h"

namespace converttest {
namespace {

// Which button the first bytes of a choice point to, and what the page says.
TEST(Meant, AChoiceOfContainersMeansReadAndOneOfNoneMeansWrite) {
    struct Case {
        size_t chosen, read, containers, empty;
        bool meansRead, meansWrite;
        const char* sentence;
    };
    const Case cases[] = {
        {1, 1, 1, 0, true, false, "This is a Retron 5 file: Read is what you want."},
        {3, 3, 3, 0, true, false, "These are all Retron 5 files: Read is what you want."},
        {1, 1, 0, 0, false, true, "This is no Retron 5 file: Write is what you want."},
        {3, 3, 0, 0, false, true, "None of these is a Retron 5 file: Write is what you want."},
        {3, 3, 2, 0, false, false, ""},  // a mixed choice points to neither
        {3, 2, 2, 0, false, false, ""},  // a file that could not be read might be either
        {3, 2, 0, 0, false, false, ""},
        {1, 1, 0, 1, false, false, ""},  // an empty file is neither a save to write nor a container
        {3, 3, 0, 1, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chosen) + " chosen, " + std::to_string(c.read) + " read, " +
                     std::to_string(c.containers) + " containers, " + std::to_string(c.empty) + " empty");
        const quorvane::Meant m = quorvane::meantConversion(c.chosen, c.read, c.containers, c.empty);
        EXPECT_EQ(m.read, c.meansRead);
        EXPECT_EQ(m.write, c.meansWrite);
        EXPECT_EQ(m.sentence, c.sentence);
    }
}

TEST(RunSummary, CountsEveryFileOnceAndSaysWhyARunEndedEarly) {
    struct Case {
        const char* title;
        bool headers;
        quorvane::RunCount count;
        const char* line;
    };
    const Case cases[] = {
        {"Write as Retron 5 file", false, {6, 5, 1, 6, false, ""}, "Write as Retron 5 file: 6 files, 5 converted, 1 failed."},
        {"Write as Retron 5 file", false, {3, 1, 1, 3, false, ""},
         "Write as Retron 5 file: 3 files, 1 converted, 1 left as it was, 1 failed."},
        {"Read from Retron5 file", false, {4, 1, 0, 3, true, ""},
         "Read from Retron5 file: 4 files, 1 converted, 2 left as they were; cancelled, 1 file not begun."},
        {"Write as Retron 5 file", false, {1, 1, 0, 1, false, ""}, "Write as Retron 5 file: 1 file, 1 converted."},
        {"Write as Retron 5 file", false, {2500, 1000, 0, 1000, false, "an error"},
         "Write as Retron 5 file: 2,500 files, 1,000 converted; the converter stopped (an error), 1,500 files not "
         "converted."},
        // Every count grouped alike.
        {"Write as Retron 5 file", false, {2400, 1800, 1200, 4000, false, ""},
         "Write as Retron 5 file: 2,400 files, 1,800 converted, 1,000 left as they were, 1,200 failed."},
        {"Show headers", true, {5000, 0, 1500, 5000, false, ""}, "Show headers: 5,000 files, 1,500 not containers that read."},
        {"Show headers", true, {3, 0, 1, 3, false, ""}, "Show headers: 3 files, 1 not a container that reads."},
        {"Show headers", true, {3, 0, 2, 3, false, ""}, "Show headers: 3 files, 2 not containers that read."},
        {"Show headers", true, {1000, 0, 0, 1000, false, ""}, "Show headers: 1,000 files."},
        {"Show headers", true, {5, 0, 0, 2, true, ""}, "Show headers: 5 files; cancelled, 3 files not begun."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quorvane::runSummary(c.title, c.headers, c.count), c.line);
}

// The page's field for the extension its reads give: what a slip would
// turn into a strange name or a path is refused, with why.
TEST(ExtensionProblem, TakesAFewLettersOrDigitsAfterAnOptionalDot) {
    struct Case {
        const char* ext;
        const char* problem;
    };
    const Case cases[] = {
        {".srm", ""},
        {"sav", ""},
        {".save_2-b", ""},
        {".abcdefghij", ""},  // ten: the most
        {"", "Give an extension such as .srm: it cannot be empty."},
        {".", "Give an extension such as .srm: it cannot be empty."},
        {".abcdefghijk", "The extension \".abcdefghijk\" is too long: at most 10 letters or digits."},
        {"../x", "The extension \"../x\" names a folder; give an extension such as .srm."},
        {".a\\b", "The extension \".a\\b\" names a folder; give an extension such as .srm."},
        {".s:r*m", "The extension \".s:r*m\" is refused: only the letters A to Z (a\xe2\x80\x93z), digits, \"_\" and \"-\" may follow the dot."},
        {"..srm", "The extension \"..srm\" is refused: only the letters A to Z (a\xe2\x80\x93z), digits, \"_\" and \"-\" may follow the dot."},
        {".s rm", "The extension \".s rm\" is refused: only the letters A to Z (a\xe2\x80\x93z), digits, \"_\" and \"-\" may follow the dot."},
        // Counted as typed, not in bytes: four letters are not too long, though twelve bytes.
        {".\xe3\x83\xaf\xe3\x83\xaa\xe3\x82\xaa\xe3\x83\xaf",
         "The extension \".\xe3\x83\xaf\xe3\x83\xaa\xe3\x82\xaa\xe3\x83\xaf\" is refused: only the letters A to Z "
         "(a\xe2\x80\x93z), digits, \"_\" and \"-\" may follow the dot."},
        // A letter outside A to Z is refused, and the sentence does not say letters are taken.
        {".\xc3\xa9", "The extension \".\xc3\xa9\" is refused: only the letters A to Z (a\xe2\x80\x93z), digits, \"_\" and "
                      "\"-\" may follow the dot."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(quorvane::extensionProblem(c.ext), c.problem);
    }
}

// A choice, a run's progress and the downloads, in the page's words.
TEST(PageLines, SayWhatIsChosenHowFarARunIsAndWhatADownloadHolds) {
    EXPECT_EQ(quorvane::chosenLine(0, {}), "No files chosen yet.");
    EXPECT_EQ(quorvane::chosenLine(1, {"Zelda.srm"}), "1 file chosen: Zelda.srm");
    EXPECT_EQ(quorvane::chosenLine(3, {"a", "b", "c"}), "3 files chosen: a, b, c");
    EXPECT_EQ(quorvane::chosenLine(1200, {"a", "b", "c", "d"}), "1,200 files chosen: a, b, c, \xe2\x80\xa6");
    EXPECT_EQ(quorvane::allChosenHeading(1200), "All 1,200 files chosen");
    EXPECT_EQ(quorvane::dropNote(""), "That drop held no files; the choice is as it was.");
    EXPECT_EQ(quorvane::dropNote("NotFoundError"), "That drop could not be read (NotFoundError); the choice is as it was.");
    EXPECT_EQ(quorvane::dropUnreadNote(1, {"card/x.srm"}), "1 file of that drop could not be read and is not chosen: card/x.srm");
    EXPECT_EQ(quorvane::dropUnreadNote(1200, {"a", "b", "c", "d"}),
              "1,200 files of that drop could not be read and are not chosen: a, b, c, \xe2\x80\xa6");
    EXPECT_EQ(quorvane::replacedNote(1, {"Zelda.srm"}), "1 file takes the place of the one chosen before under its name: Zelda.srm");
    EXPECT_EQ(quorvane::replacedNote(4, {"a", "b", "c", "d"}),
              "4 files take the places of those chosen before under their names: a, b, c, \xe2\x80\xa6");
    EXPECT_EQ(quorvane::busyNote(), "A run is going on: the choice is kept as it is until it ends.");

    EXPECT_EQ(quorvane::progressLine(0, 6, "s1.srm", false), "0 of 6 files done; converting s1.srm\xe2\x80\xa6");
    EXPECT_EQ(quorvane::progressLine(1500, 2000, "", true), "1,500 of 2,000 files done Cancelling after this file.");
    EXPECT_EQ(quorvane::progressValue(3, 10), "3 of 10");

    struct Size {
        uint64_t bytes;
        const char* text;
    };
    const Size sizes[] = {
        {0, "0 bytes"},        {1, "1 byte"},         {702, "702 bytes"},        {999999, "999,999 bytes"},
        {1000000, "1 MB"},     {1049999, "1 MB"},     {1050000, "1.1 MB"},       {1999999, "2 MB"},
        {600000000, "600 MB"}, {1234567890, "1,234.6 MB"},
    };
    for (const Size& c : sizes)
        EXPECT_EQ(quorvane::sizeText(c.bytes), c.text) << c.bytes;

    EXPECT_EQ(quorvane::downloadLabel("Zelda.srm", true, 1, 702), "Download Zelda.srm (Retron 5 file, 702 bytes)");
    EXPECT_EQ(quorvane::downloadLabel("saves.zip", false, 2, 1500000), "Download saves.zip (zip of 2 saves, 1.5 MB)");
    EXPECT_EQ(quorvane::downloadLabel("retron5-files.zip", true, 1000, 5000),
              "Download retron5-files.zip (zip of 1,000 Retron 5 files, 5,000 bytes)");
    EXPECT_EQ(quorvane::downloadTooLarge(600000000, 400000000, true),
              "\xe2\x9a\xa0 At 600 MB this download is larger than a browser can be relied on to save (about 400 MB): "
              "it may be cancelled. The files can be downloaded one by one from the lines below.");
    EXPECT_EQ(quorvane::downloadTooLarge(450000000, 400000000, false),
              "\xe2\x9a\xa0 At 450 MB this download is larger than a browser can be relied on to save (about 400 MB): "
              "it may be cancelled.");
}

// Each line of a page's run starts with a mark beside its colour; a save
// that is not a container is told apart from one that failed otherwise.
TEST(LineMark, SaysWhatWasDoneLeftOrWhyItFailedWithoutColour) {
    using quorvane::Kind;
    using quorvane::Operation;
    struct Case {
        Operation op;
        Kind kind;
        const char* mark;
    };
    const Case cases[] = {
        {Operation::write, Kind::done, "\xe2\x9c\x93 written"},
        {Operation::read, Kind::done, "\xe2\x9c\x93 read"},
        {Operation::headers, Kind::done, "\xe2\x9c\x93 container"},
        {Operation::write, Kind::alreadyContainer, "\xe2\x80\x93 left as it is"},
        {Operation::read, Kind::notAContainer, "\xe2\x9c\x97 not a container"},
        {Operation::headers, Kind::tooShort, "\xe2\x9c\x97 not a container"},
        {Operation::read, Kind::crcMismatch, "\xe2\x9c\x97 failed"},
        {Operation::write, Kind::systemError, "\xe2\x9c\x97 failed"},
    };
    for (const Case& c : cases) {
        quorvane::Outcome outcome;
        outcome.kind = c.kind;
        EXPECT_EQ(quorvane::lineMark(c.op, outcome), c.mark) << static_cast<int>(c.kind);
    }
    EXPECT_EQ(quorvane::failedMark(), "\xe2\x9c\x97 failed");
    EXPECT_EQ(quorvane::leftMark(), "\xe2\x80\x93 left as it is");
    EXPECT_EQ(quorvane::noteMark(), "\xe2\x84\xb9 note");
}

// A page's line says what the command line prints, and what the browser
// could not hold in the page's own words.
TEST(PageSentence, IsTheCommandLinesTextOrTooLargeForTheBrowser) {
    using quorvane::Kind;
    struct Case {
        Kind kind;
        const char* sentence;
        const char* line;
    };
    const Case cases[] = {
        {Kind::done, "new\nline\x1b[31m.srm: written, compressed", "new\\nline\\x1b[31m.srm: written, compressed"},
        {Kind::crcMismatch, "a\tb\xc2\x85.srm: damaged", "a\\tb\\xc2\\x85.srm: damaged"},
        {Kind::noMemory, "big\r.srm: out of memory", "big\\r.srm: too large to convert in this browser"},
    };
    for (const Case& c : cases) {
        quorvane::Outcome outcome;
        outcome.kind = c.kind;
        outcome.sentence = c.sentence;
        const std::string name(c.sentence, std::string(c.sentence).find(": "));
        EXPECT_EQ(quorvane::pageSentence(name, outcome), c.line);
    }
}

}  // namespace
}  // namespace converttest
