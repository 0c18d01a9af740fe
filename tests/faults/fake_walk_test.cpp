// A folder walked and converted as `write -r` does, in the file system in
// memory: the walk's listing, looks and steps go through the seam like every
// other call, so a tree exists only there and each of its calls can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "in_fake.h"

namespace faulttest {
namespace {

using Fault = FakeFiles::Fault;
using quorvane::Outcome;

const std::string kTree = kDir + "/tree";
const std::string kTemporary = kTree + "/.quorvane-abcdefghij.tmp";
const std::string kLink = kTree + "/link.srm";

// Saves at three depths, one with an interrupted conversion's work file
// beside it, a lone .sav that is a save of its own, a read's temporary and
// a link.
struct Tree {
    std::vector<std::string> saves = {kTree + "/a.srm", kTree + "/sub/b.srm", kTree + "/sub/deep/c.srm",
                                      kTree + "/sub/lone.sav"};
    std::vector<Bytes> plain;
    Bytes temporary = randomBytes(700, 3);

    Tree() {
        for (size_t i = 0; i < saves.size(); ++i)
            plain.push_back(saveLike(2000 + 300 * i, 50 + static_cast<uint32_t>(i)));
    }

    void setup() const {
        for (size_t i = 0; i < saves.size(); ++i)
            putFile(saves[i], plain[i]);
        putFile(saves[0] + ".sav", compressedOf(plain[0]));
        putFile(kTemporary, temporary);
        inFake()->putLink(kLink, "a.srm");
    }

    // What write -r does: gathers, then converts each file in its folder.
    std::vector<Outcome> writeRecursively(quorvane::Gathered* gathered = nullptr) const {
        quorvane::Gathered g = quorvane::gatherInputs({kTree}, true);
        std::vector<std::string> names;
        for (const auto& f : g.files)
            names.push_back(f.path);
        std::vector<Outcome> outcomes = quorvane::writeInPlace(names, {}, {}, &g.folders);
        if (gathered != nullptr)
            *gathered = std::move(g);
        return outcomes;
    }

    // What was lost or touched that no conversion may touch, "" for nothing.
    std::string lost() const {
        std::string problems;
        for (size_t i = 0; i < saves.size(); ++i) {
            const Decoded d = decode(saves[i]);
            if (d.status == RETRON_OK ? d.data != plain[i] : fileBytes(saves[i]) != plain[i])
                problems += saves[i] + " lost; ";
        }
        if (fileBytes(kTemporary) != temporary)
            problems += "the read's temporary changed; ";
        if (!present(kLink) || fileBytes(kLink).has_value())
            problems += "the link changed; ";
        return problems;
    }

    // Every save its own container, its work file gone.
    std::string converted() const {
        std::string problems;
        for (size_t i = 0; i < saves.size(); ++i) {
            if (fileBytes(saves[i]) != compressedOf(plain[i]))
                problems += saves[i] + " is not its container; ";
            if (present(saves[i] + ".sav"))
                problems += saves[i] + ".sav left; ";
        }
        return problems;
    }
};

std::vector<std::string> sentencesOf(const std::vector<quorvane::GatherRemark>& remarks) {
    std::vector<std::string> out;
    for (const auto& r : remarks)
        out.push_back(r.sentence);
    return out;
}

TEST(FakeWalk, WriteRecursivelyGathersAndConvertsTheTreeInMemory) {
    const Tree tree;
    InFake run;
    tree.setup();
    quorvane::Gathered g;
    const std::vector<Outcome> outcomes = tree.writeRecursively(&g);

    std::vector<std::string> taken;
    for (const auto& f : g.files)
        taken.push_back(f.path);
    EXPECT_EQ(taken, tree.saves);
    EXPECT_EQ(sentencesOf(g.remarks),
              (std::vector<std::string>{kTemporary + ": temporary of a conversion that was stopped, left out",
                                        kTree + "/a.srm.sav: work file of " + kTree + "/a.srm, left out",
                                        kLink + ": symbolic link, not followed"}));
    for (const auto& r : g.remarks)
        EXPECT_EQ(r.level, quorvane::GatherRemark::Level::note) << r.sentence;
    ASSERT_EQ(outcomes.size(), tree.saves.size());
    for (const Outcome& o : outcomes)
        EXPECT_TRUE(o.ok()) << o.sentence;
    EXPECT_EQ(tree.converted(), "");
    EXPECT_EQ(tree.lost(), "");
    EXPECT_EQ(run.fake().openCount(), 0u) << "a descriptor left open";

    // The walk went through the fake, folder by folder.
    const std::vector<std::string> trace = run.fake().trace();
    for (const std::string& step : {"startWalk " + kTree, "listFolder " + kTree, "enterFolder " + kTree + "/sub",
                                    "listFolder " + kTree + "/sub/deep", "leaveFolder " + kTree + "/sub"})
        EXPECT_NE(std::find(trace.begin(), trace.end(), step), trace.end()) << "no call " << step;
}

// Each call of the walk and the conversions after it, failed or stopped dead:
// the walk says what it could not go through, nothing is lost, the temporary
// and the link stay, and the next run converts the whole tree.
TEST(FakeWalk, WriteRecursivelySurvivesEveryCall) {
    const Tree tree;
    long calls = 0;
    {
        InFake run;
        tree.setup();
        tree.writeRecursively();
        calls = run.fake().calls();
    }
    long tried = 0;
    for (const Fault how : {Fault::stop, Fault::fail}) {
        for (long at = 1; at <= calls; ++at) {
            InFake run;
            tree.setup();
            run.fake().arm(at, how);
            quorvane::Gathered g;
            const std::vector<Outcome> outcomes = tree.writeRecursively(&g);
            const std::string call = run.fake().faultedCall();
            SCOPED_TRACE(std::string(how == Fault::stop ? "stopped" : "EIO") + " at call " + std::to_string(at) +
                         " (" + call + ")");
            ASSERT_TRUE(run.fake().faulted());
            ++tried;
            run.fake().arm(0, Fault::none);
            EXPECT_EQ(tree.lost(), "");
            if (how == Fault::fail) {
                // A folder the walk could not list or enter is a failure said.
                if (call.rfind("listFolder ", 0) == 0 || call.rfind("startWalk ", 0) == 0) {
                    EXPECT_TRUE(std::any_of(g.remarks.begin(), g.remarks.end(), [](const quorvane::GatherRemark& r) {
                        return r.level == quorvane::GatherRemark::Level::failure &&
                               r.sentence.find("Input/output error") != std::string::npos;
                    })) << "the walk's failure went unsaid";
                }
                // Only saves are taken (and the name given, kept when it
                // could not be looked at, for the conversion to tell).
                ASSERT_EQ(outcomes.size(), g.files.size());
                for (size_t i = 0; i < g.files.size(); ++i) {
                    const auto save = std::find(tree.saves.begin(), tree.saves.end(), g.files[i].path);
                    if (save == tree.saves.end()) {
                        EXPECT_EQ(g.files[i].path, kTree) << "took what is no save";
                        EXPECT_TRUE(outcomes[i].failed()) << outcomes[i].sentence;
                        continue;
                    }
                    if (!outcomes[i].failed()) {
                        EXPECT_EQ(fileBytes(*save), compressedOf(tree.plain[static_cast<size_t>(save - tree.saves.begin())]))
                            << "told done: " << outcomes[i].sentence;
                    }
                }
                EXPECT_EQ(run.fake().openCount(), 0u) << "a descriptor left open";
            }
            const std::vector<Outcome> next = tree.writeRecursively();
            for (const Outcome& o : next)
                EXPECT_FALSE(o.failed()) << "next run: " << o.sentence;
            EXPECT_EQ(next.size(), tree.saves.size()) << "next run";
            EXPECT_EQ(tree.converted(), "") << "next run";
            EXPECT_EQ(tree.lost(), "") << "next run";
            if (HasFailure())
                return;
        }
    }
    std::printf("write -r over a tree: %ld calls, points tried: %ld\n", calls, tried);
}

}  // namespace
}  // namespace faulttest
