// The sentences a front end prints about its own steps, as the layer makes
// them: the page's button a choice points to and the line that sums up a run.
#include "convert_test_support.h"

#include "Sentences.h"

namespace converttest {
namespace {

// Which button the first bytes of a choice point to, and what the page says.
TEST(Meant, AChoiceOfContainersMeansReadAndOneOfNoneMeansWrite) {
    struct Case {
        size_t chosen, read, containers;
        bool meansRead, meansWrite;
        const char* sentence;
    };
    const Case cases[] = {
        {1, 1, 1, true, false, "This is a Retron 5 file: Read is what you want."},
        {3, 3, 3, true, false, "These are all Retron 5 files: Read is what you want."},
        {1, 1, 0, false, true, "This is no Retron 5 file: Write is what you want."},
        {3, 3, 0, false, true, "None of these is a Retron 5 file: Write is what you want."},
        {3, 3, 2, false, false, ""},  // a mixed choice points to neither
        {3, 2, 2, false, false, ""},  // a file that could not be read might be either
        {3, 2, 0, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chosen) + " chosen, " + std::to_string(c.read) + " read, " +
                     std::to_string(c.containers) + " containers");
        const quorvane::Meant m = quorvane::meantConversion(c.chosen, c.read, c.containers);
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
         "Write as Retron 5 file: 2,500 files, 1000 converted; the converter stopped (an error), 1,500 files not "
         "converted."},
        {"Show headers", true, {3, 0, 1, 3, false, ""}, "Show headers: 3 files, 1 not a container that reads."},
        {"Show headers", true, {3, 0, 2, 3, false, ""}, "Show headers: 3 files, 2 not containers that read."},
        {"Show headers", true, {1000, 0, 0, 1000, false, ""}, "Show headers: 1,000 files."},
        {"Show headers", true, {5, 0, 0, 2, true, ""}, "Show headers: 5 files; cancelled, 3 files not begun."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quorvane::runSummary(c.title, c.headers, c.count), c.line);
}

}  // namespace
}  // namespace converttest
