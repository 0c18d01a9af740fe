// A directory of its own for each test, gone with everything in it after,
// and what is in it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvanetest {

// An entry of that name, whatever it is (a dangling link counts).
inline bool present(const std::string& path) {
#ifdef _WIN32
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
#else
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
#endif
}

inline std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class TempDirTest : public ::testing::Test {
protected:
    // The prefix tells whose leftovers they are, should a run be killed.
    explicit TempDirTest(std::string prefix = "quorvane-test") : prefix_(std::move(prefix)) {}

    void SetUp() override {
#ifdef _WIN32
        // No mkdtemp: a name of chance that was not there.
        std::random_device seed;
        for (int attempt = 0; dir_.empty() && attempt < 100; ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() / (prefix_ + "-" + std::to_string(seed()));
            if (std::filesystem::create_directory(candidate))
                dir_ = candidate.string();
        }
        ASSERT_FALSE(dir_.empty());
#else
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
#endif
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    std::string prefix_;
};

}  // namespace quorvanetest
