// A game that saves while its save is converted: the conversion runs in the
// fault child, paused by the shim at the rename that puts the container in
// place, and another process saves meanwhile (open, write, close), as a game
// or an emulator does. Whatever the moment, the game's new bytes must end up
// in the save, and a conversion that did not convert them must not say done.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fault_trace.h"

namespace faulttest {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the trace has a line that starts with `prefix` and holds `word`.
bool awaitTrace(const std::string& trace, const std::string& prefix, const std::string& word) {
    for (int i = 0; i < 10000; ++i) {
        std::istringstream lines(slurp(trace));
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(prefix, 0) == 0 && line.find(word) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool writeAll(int fd, const Bytes& b) {
    return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
}

class ChangedSave : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvane-changed-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        dir_ = base_ + "/saves";
        trace_ = base_ + "/trace";
        results_ = base_ + "/results";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    std::string base_, dir_, trace_, results_;
};

TEST_F(ChangedSave, AGameThatSavesDuringTheRenameKeepsItsSave) {
    enum class Saves { atOnce, afterRename, byRenameOver };
    struct Case {
        bool batch;
        Saves how;  // afterRename: opened during the pause, written once the rename is done
        const char* what;
    };
    const Case cases[] = {
        {false, Saves::atOnce, "one save, saved during the rename"},
        {false, Saves::afterRename, "one save, opened during the rename and written after it"},
        {false, Saves::byRenameOver, "one save, a new file renamed over it during the rename"},
        {true, Saves::atOnce, "a batch, saved during the rename"},
        {true, Saves::afterRename, "a batch, opened during the rename and written after it"},
        {true, Saves::byRenameOver, "a batch, a new file renamed over one during the rename"},
    };
    const int files = 3, changed = 1;
    std::vector<Data> data;
    for (int i = 0; i < files; ++i)
        data.push_back(makeData(30000 + 997 * static_cast<size_t>(i), 4000, 40 + static_cast<uint32_t>(i)));
    const Bytes game = randomBytes(data[changed].plain.size(), 99);  // what the game saves: the same size

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto nameOf = [&](int i) { return dir_ + "/game" + std::to_string(i); };
        const std::string target = nameOf(c.batch ? changed : 0);
        const std::vector<std::string> args =
            c.batch ? std::vector<std::string>{"convert-batch", dir_, std::to_string(files), "1", results_}
                    : std::vector<std::string>{"convert", target, "1"};
        auto setup = [&] {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            fs::create_directories(dir_);
            std::remove(trace_.c_str());
            for (int i = 0; i < (c.batch ? files : 1); ++i)
                ASSERT_TRUE(putFile(nameOf(i), data[static_cast<size_t>(c.batch ? i : changed)].plain));
        };

        // Where the container is put in place: the rename onto the save, or
        // the swap with it.
        setup();
        ASSERT_EQ(runChild(args, 0, "none", trace_).exitCode, 0);
        long at = 0;
        std::string placing;
        for (const Call& call : readTrace(trace_))
            if ((call.function == "rename" || call.function == "exchange") && call.arg(1) == target) {
                at = call.number;
                placing = call.function;
            }
        ASSERT_GT(at, 0) << "no rename onto " << target;

        setup();
        const pid_t child = startChild(args, at, "delay", trace_, {"QUORVANE_FAULT_DELAY_MS=700"});
        ASSERT_GT(child, 0);
        const bool paused = awaitTrace(trace_, std::to_string(at) + "\t", "\tdelay");
        int fd = -1;
        if (paused && c.how == Saves::byRenameOver) {
            const std::string fresh = dir_ + "/fresh";
            EXPECT_TRUE(putFile(fresh, game));
            EXPECT_EQ(std::rename(fresh.c_str(), target.c_str()), 0) << std::strerror(errno);
        } else if (paused) {
            fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            EXPECT_GE(fd, 0) << std::strerror(errno);
            if (c.how == Saves::atOnce && fd >= 0) {
                EXPECT_TRUE(writeAll(fd, game));
            }
        }
        if (fd >= 0 && c.how == Saves::afterRename) {
            EXPECT_TRUE(awaitTrace(trace_, std::to_string(at) + "\t" + placing + "\t", "\t"));
            EXPECT_TRUE(writeAll(fd, game));
        }
        if (fd >= 0)
            close(fd);
        const ChildEnd end = waitChild(child);
        ASSERT_TRUE(paused) << "the conversion never reached the rename";
        ASSERT_EQ(end.signal, 0);

        EXPECT_TRUE(fileBytes(target) == game) << "the game's save is not in " << target;
        if (c.batch) {
            std::istringstream lines(slurp(results_));
            std::vector<std::string> told;
            for (std::string line; std::getline(lines, line);)
                told.push_back(line);
            ASSERT_EQ(told.size(), static_cast<size_t>(files));
            for (int i = 0; i < files; ++i) {
                if (i == changed) {
                    EXPECT_EQ(told[static_cast<size_t>(i)], "failed") << "a converted save that did not convert the game's";
                } else {
                    EXPECT_EQ(told[static_cast<size_t>(i)], "done") << "game" << i;
                    EXPECT_TRUE(fileBytes(nameOf(i)) == data[static_cast<size_t>(i)].packed) << "game" << i;
                }
            }
            EXPECT_EQ(end.exitCode, 1);
        } else {
            EXPECT_NE(end.exitCode, 0) << "done, though the game's save is not converted";
        }
        const std::vector<std::string> left = entriesOf(dir_);
        EXPECT_EQ(left.size(), static_cast<size_t>(c.batch ? files : 1)) << "something was left beside the saves";
    }
}

}  // namespace
}  // namespace faulttest
