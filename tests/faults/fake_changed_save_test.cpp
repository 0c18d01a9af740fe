// A game saves while its save is converted in place: alone, in a batch, and
// in batches on several threads, another program changes the save the batch
// is at just before each call in turn, with new bytes of the same size. It
// writes them at once, or it opens the save then and writes them once the
// conversion is over, as an emulator that keeps its save open does, or it
// renames a new file over the save, as a program that saves safely does:
// once, or two or three times, at every other call; or a program opens the
// save for writing and others then rename one or two new files over it. Each
// way the new bytes end up in the save, plain or converted; a conversion that
// did not convert them says done only when the change came after its
// container was in place; every other save is converted.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "in_fake.h"

namespace faulttest {
namespace {

using quorvane::Outcome;

enum class Change {
    atOnce,
    openedThenWritten,
    renamedOver,
    renamedOverTwice,
    renamedOverThrice,
    openedThenRenamedOver,
    openedThenRenamedOverTwice
};

const char* told(Change c) {
    switch (c) {
    case Change::atOnce:
        return "at once";
    case Change::openedThenWritten:
        return "opened, then written";
    case Change::renamedOver:
        return "renamed over";
    case Change::renamedOverTwice:
        return "renamed over twice";
    case Change::renamedOverThrice:
        return "renamed over three times";
    case Change::openedThenRenamedOver:
        return "opened, then renamed over";
    case Change::openedThenRenamedOverTwice:
        return "opened, then renamed over twice";
    }
    return "";
}

// How many more files other programs rename over the save, at every other
// call after the first change, the last of them the newest save. What these
// leave under a temporary's name beside it (a file of theirs put aside, or
// the save kept from the moment it was opened) may stay.
int renamesAfter(Change c) {
    switch (c) {
    case Change::renamedOverTwice:
    case Change::openedThenRenamedOver:
        return 1;
    case Change::renamedOverThrice:
    case Change::openedThenRenamedOverTwice:
        return 2;
    default:
        return 0;
    }
}

bool opens(Change c) {
    return c == Change::openedThenWritten || c == Change::openedThenRenamedOver ||
           c == Change::openedThenRenamedOverTwice;
}

struct Shape {
    const char* name;
    bool batch;
    int threads;
    bool swaps = true;  // the file system can swap two names in one step
};

// Where no two names can be swapped, a file renamed over the save in the
// moment between its last look and the rename is not seen: that shape is
// not tried with a rename over.
const Shape kShapes[] = {
    {"alone", false, 1}, {"batch", true, 1}, {"threads", true, 3}, {"batch_without_swaps", true, 1, false}};

// The batch's saves converted in the shape's way: the first alone, or all.
std::vector<Outcome> convertIn(const Shape& shape, const BatchFiles& batch) {
    if (!shape.batch)
        return {quorvane::writeInPlace(batch.game(0))};
    return batch.outcomes(shape.threads);
}

class FakeChangedMeanwhile : public ::testing::TestWithParam<std::tuple<size_t, Change>> {
protected:
    const Shape& shape_ = kShapes[std::get<0>(GetParam())];
    const Change change_ = std::get<1>(GetParam());
    const BatchFiles batch_{kDir + "/batch", Way::convert};

    std::vector<Outcome> convert() const { return convertIn(shape_, batch_); }
};

TEST_P(FakeChangedMeanwhile, NewBytesSurviveAtEveryCall) {
    SCOPED_TRACE(std::string(shape_.name) + ", " + told(change_));
    std::vector<Bytes> newer;
    for (int i = 0; i < BatchFiles::kFiles; ++i)
        newer.push_back(randomBytes(batch_.data[static_cast<size_t>(i)].plain.size(), 500 + static_cast<uint32_t>(i)));

    long calls = 0;
    {
        InFake run;
        if (!shape_.swaps)
            run.fake().withoutExchange();
        batch_.setup();
        for (const Outcome& o : convert())
            ASSERT_TRUE(o.ok()) << o.sentence;
        calls = run.fake().calls();
    }
    long tried = 0, late = 0;
    for (long at = 1;; at += shape_.batch ? batchStride() : 1) {
        SCOPED_TRACE("the game saves before call " + std::to_string(at) + " of " + std::to_string(calls));
        InFake run;
        if (!shape_.swaps)
            run.fake().withoutExchange();
        batch_.setup();
        int k = -1, hold = 0;
        bool placed = false;  // the save was its container already
        int renamesLeft = renamesAfter(change_);  // by the other programs
        bool converting = true;
        std::function<void()> renameNext = [&] {
            const size_t i = static_cast<size_t>(k);
            --renamesLeft;
            run.fake().replaceAsOther(batch_.game(k), renamesLeft == 0 ? newer[i] : randomBytes(newer[i].size(), 950 + static_cast<uint32_t>(renamesLeft)));
            if (renamesLeft > 0 && converting)
                run.fake().before(run.fake().calls() + 2, renameNext);
        };
        run.fake().before(at, [&] {
            k = shape_.batch ? lastGameNamed(run.fake().trace()) : 0;
            const size_t i = static_cast<size_t>(k);
            placed = run.fake().bytes(batch_.game(k)) == batch_.data[i].packed;
            if (change_ == Change::atOnce)
                run.fake().writeAsOther(batch_.game(k), newer[i]);
            else if (change_ == Change::renamedOver)
                run.fake().replaceAsOther(batch_.game(k), newer[i]);
            else if (renamesAfter(change_) > 0 && !opens(change_))
                run.fake().replaceAsOther(batch_.game(k), randomBytes(newer[i].size(), 900 + static_cast<uint32_t>(k)));
            else
                hold = run.fake().holdAsOther(batch_.game(k), FakeFiles::Hold::writer);
            if (renamesLeft > 0)
                run.fake().before(at + 2, renameNext);
        });
        const std::vector<Outcome> outcomes = convert();
        run.fake().before(0, nullptr);
        converting = false;
        if (k < 0) {
            EXPECT_GT(at, shape_.threads == 1 ? calls : 1) << "the game never saved";
            break;
        }
        ++tried;
        late += placed;
        const size_t i = static_cast<size_t>(k);
        while (renamesLeft > 0)
            renameNext();  // after the conversion, then
        if (opens(change_)) {
            ASSERT_NE(hold, 0);
            // What the first program writes goes to the file it opened, whatever became of it.
            run.fake().writeThrough(hold, change_ == Change::openedThenWritten
                                              ? newer[i]
                                              : randomBytes(newer[i].size(), 700 + static_cast<uint32_t>(k)));
            run.fake().letGo(hold);
        }
        ASSERT_EQ(outcomes.size(), shape_.batch ? static_cast<size_t>(BatchFiles::kFiles) : 1u);
        const auto now = fileBytes(batch_.game(k));
        const Decoded d = decode(batch_.game(k));
        const bool plainNewer = now == newer[i];
        EXPECT_TRUE(plainNewer || (d.status == RETRON_OK && d.data == newer[i]))
            << "game" << k << "'s new save is lost: " << show(now);
        const Outcome& o = outcomes[shape_.batch ? i : 0];
        if (!o.failed() && plainNewer) {
            EXPECT_TRUE(placed) << "game" << k << " said done (" << o.sentence
                                << "), but its new bytes were not converted";
        }
        if (shape_.batch)
            for (int j = 0; j < BatchFiles::kFiles; ++j)
                if (j != k) {
                    EXPECT_TRUE(outcomes[static_cast<size_t>(j)].ok()) << outcomes[static_cast<size_t>(j)].sentence;
                    EXPECT_EQ(fileBytes(batch_.game(j)), batch_.data[static_cast<size_t>(j)].packed) << "game" << j;
                }
        EXPECT_EQ(batch_.strays(renamesAfter(change_) > 0, false), "");
        EXPECT_EQ(run.fake().openCount(), 0u) << "a descriptor left open";
        // The next run converts the new bytes.
        const Outcome next = quorvane::writeInPlace(batch_.game(k));
        EXPECT_FALSE(next.failed()) << "next run: " << next.sentence;
        EXPECT_EQ(fileBytes(batch_.game(k)), plainNewer ? compressedOf(newer[i]) : *now) << "next run";
        if (HasFailure())
            break;
    }
    EXPECT_GT(tried - late, 0) << "no change came before the container was in place";
    std::printf("changed meanwhile, %s, %s: %ld calls, points tried: %ld\n", shape_.name, told(change_), calls, tried);
}

INSTANTIATE_TEST_SUITE_P(ChangedMeanwhile, FakeChangedMeanwhile,
                         ::testing::Values(std::make_tuple(size_t{0}, Change::atOnce),
                                           std::make_tuple(size_t{0}, Change::openedThenWritten),
                                           std::make_tuple(size_t{0}, Change::renamedOver),
                                           std::make_tuple(size_t{0}, Change::renamedOverTwice),
                                           std::make_tuple(size_t{0}, Change::openedThenRenamedOver),
                                           std::make_tuple(size_t{0}, Change::renamedOverThrice),
                                           std::make_tuple(size_t{0}, Change::openedThenRenamedOverTwice),
                                           std::make_tuple(size_t{1}, Change::atOnce),
                                           std::make_tuple(size_t{1}, Change::openedThenWritten),
                                           std::make_tuple(size_t{1}, Change::renamedOver),
                                           std::make_tuple(size_t{1}, Change::renamedOverTwice),
                                           std::make_tuple(size_t{1}, Change::openedThenRenamedOver),
                                           std::make_tuple(size_t{1}, Change::renamedOverThrice),
                                           std::make_tuple(size_t{1}, Change::openedThenRenamedOverTwice),
                                           std::make_tuple(size_t{2}, Change::atOnce),
                                           std::make_tuple(size_t{2}, Change::openedThenWritten),
                                           std::make_tuple(size_t{2}, Change::renamedOver),
                                           std::make_tuple(size_t{2}, Change::renamedOverTwice),
                                           std::make_tuple(size_t{2}, Change::openedThenRenamedOver),
                                           std::make_tuple(size_t{2}, Change::renamedOverThrice),
                                           std::make_tuple(size_t{2}, Change::openedThenRenamedOverTwice),
                                           std::make_tuple(size_t{3}, Change::atOnce),
                                           std::make_tuple(size_t{3}, Change::openedThenWritten)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Change>>& info) {
                             std::string name = std::string(kShapes[std::get<0>(info.param)].name) + "_";
                             for (const char* c = told(std::get<1>(info.param)); *c != '\0'; ++c)
                                 if (*c != ',')
                                     name += *c == ' ' ? '_' : *c;
                             return name;
                         });

// One program opens the save for writing before one call, and two others
// rename new files over it before two later calls, two apart: whenever each
// comes, the newest of them ends at the save's name, plain or converted. (A
// conversion that sees the save opened puts it back once its container is
// in: it must not put it over a newer one.)
TEST(FakeChangedMeanwhileAlone, TheNewestOfThreeProgramsEndsAtTheSavesName) {
    const BatchFiles batch{kDir + "/batch", Way::convert};
    const std::string save = batch.game(0);
    const Bytes newest = randomBytes(batch.data[0].plain.size(), 31);
    long calls = 0;
    {
        InFake run;
        batch.setup();
        ASSERT_TRUE(quorvane::writeInPlace(save).ok());
        calls = run.fake().calls();
    }
    long tried = 0;
    for (long opened = 1; opened <= calls; ++opened) {
        for (long renamed = opened + 1; renamed <= calls; ++renamed) {
            SCOPED_TRACE("opened before call " + std::to_string(opened) + ", renamed over before calls " +
                         std::to_string(renamed) + " and " + std::to_string(renamed + 2) + " of " +
                         std::to_string(calls));
            InFake run;
            batch.setup();
            int hold = 0, left = 2;
            bool converting = true;
            std::function<void()> rename = [&] {
                --left;
                run.fake().replaceAsOther(save, left == 0 ? newest : randomBytes(newest.size(), 32));
                if (left > 0 && converting)
                    run.fake().before(run.fake().calls() + 2, rename);
            };
            run.fake().before(opened, [&] {
                hold = run.fake().holdAsOther(save, FakeFiles::Hold::writer);
                run.fake().before(renamed, rename);
            });
            quorvane::writeInPlace(save);
            run.fake().before(0, nullptr);
            converting = false;
            if (hold == 0)
                continue;  // the conversion was over before the first program came
            ++tried;
            while (left > 0)
                rename();
            run.fake().writeThrough(hold, randomBytes(newest.size(), 33));
            run.fake().letGo(hold);
            const auto now = fileBytes(save);
            const Decoded d = decode(save);
            EXPECT_TRUE(now == newest || (d.status == RETRON_OK && d.data == newest))
                << "the newest save is not at its name: " << show(now);
            EXPECT_EQ(batch.strays(true, false), "");
            EXPECT_EQ(run.fake().openCount(), 0u) << "a descriptor left open";
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(tried, calls) << "the programs never came during the conversion";
    std::printf("three programs: %ld calls, pairs of points tried: %ld\n", calls, tried);
}

// Another program puts a file of its own at the name of a save's work file
// (NAME.sav) just before each call in turn, once or once more two calls
// later: the last of them stays there as it is, and the save stays the save,
// plain or converted. (Where two names cannot
// be swapped, one put there between the last look and the rename is not
// seen: that shape is not tried.)
class FakeWorkFileNameTaken : public ::testing::TestWithParam<size_t> {
protected:
    const Shape& shape_ = kShapes[GetParam()];
    const BatchFiles batch_{kDir + "/batch", Way::convert};
};

TEST_P(FakeWorkFileNameTaken, TheirFileStaysTheirs) {
    SCOPED_TRACE(shape_.name);
    const Bytes theirs = randomBytes(3000, 77);
    const Bytes before = randomBytes(2000, 78);  // theirs before the last, when there are two
    long calls = 0;
    {
        InFake run;
        if (!shape_.swaps)
            run.fake().withoutExchange();
        batch_.setup();
        for (const Outcome& o : convertIn(shape_, batch_))
            ASSERT_TRUE(o.ok()) << o.sentence;
        calls = run.fake().calls();
    }
    for (long n = 0; n < 2 * calls; ++n) {
        const bool twice = n % 2 == 1;
        const long at = 1 + (n / 2) * (shape_.batch ? batchStride() : 1);
        if (at > calls)
            break;
        SCOPED_TRACE(std::string(twice ? "two files of theirs come, before calls " : "their file comes before call ") +
                     std::to_string(at) + (twice ? " and " + std::to_string(at + 2) : "") + " of " +
                     std::to_string(calls));
        InFake run;
        if (!shape_.swaps)
            run.fake().withoutExchange();
        batch_.setup();
        int k = -1;
        bool last = !twice;
        const auto lastOne = [&] {
            last = true;
            run.fake().replaceAsOther(batch_.game(k) + ".sav", theirs);
        };
        run.fake().before(at, [&] {
            k = shape_.batch ? lastGameNamed(run.fake().trace()) : 0;
            run.fake().replaceAsOther(batch_.game(k) + ".sav", twice ? before : theirs);
            if (twice)
                run.fake().before(at + 2, lastOne);
        });
        const std::vector<Outcome> outcomes = convertIn(shape_, batch_);
        run.fake().before(0, nullptr);
        if (k < 0)
            break;
        if (!last)
            lastOne();  // after the conversion, then
        const size_t i = static_cast<size_t>(k);
        EXPECT_EQ(fileBytes(batch_.game(k) + ".sav"), theirs) << "their last file at game" << k << ".sav";
        const auto now = fileBytes(batch_.game(k));
        const Decoded d = decode(batch_.game(k));
        EXPECT_TRUE(now == batch_.data[i].plain || (d.status == RETRON_OK && d.data == batch_.data[i].plain))
            << "game" << k << "'s save is lost: " << show(now);
        const Outcome& o = outcomes[shape_.batch ? i : 0];
        if (o.ok()) {
            EXPECT_EQ(now, batch_.data[i].packed) << "game" << k << " said done: " << o.sentence;
        }
        EXPECT_EQ(run.fake().openCount(), 0u) << "a descriptor left open";
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(ChangedMeanwhile, FakeWorkFileNameTaken, ::testing::Range(size_t{0}, std::size(kShapes) - 1),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kShapes[info.param].name); });

}  // namespace
}  // namespace faulttest
