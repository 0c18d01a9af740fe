// Two programs converting one save at the same moment: real processes,
// started together through a pipe they both wait on. Threads would share
// one process's locks and prove less.
#include "convert_test_support.h"

#include <sys/wait.h>

namespace converttest {
namespace {

constexpr int kPairs = 100;

struct GroupEnd {
    std::vector<int> codes;    // exit codes; -1 for a child that did not exit by itself
    bool everMissing = false;  // the save's name was seen absent while they ran
};

// Starts `count` drivers on `name`, lets them go at once, and watches the
// name until all of them have ended.
GroupEnd runGroup(const char* mode, const std::string& name, int count) {
    GroupEnd end;
    int barrier[2];
    if (pipe2(barrier, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return end;
    }
    const std::string fd = std::to_string(barrier[0]);
    std::vector<pid_t> pids(static_cast<size_t>(count), -1);
    std::fflush(nullptr);
    for (pid_t& pid : pids) {
        pid = fork();
        if (pid == 0) {
            // Only the read end crosses the exec; the write ends close there.
            fcntl(barrier[0], F_SETFD, 0);
            execl(QUORVANE_CONVERT_CHILD, QUORVANE_CONVERT_CHILD, mode, name.c_str(), fd.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    close(barrier[0]);
    close(barrier[1]);  // the last write end: all start now

    end.codes.assign(pids.size(), -1);
    size_t running = 0;
    for (const pid_t pid : pids)
        running += pid > 0;
    while (running > 0) {
        if (!present(name))
            end.everMissing = true;
        for (size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            if (pids[i] > 0 && waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                pids[i] = -1;
                --running;
                end.codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
    }
    if (!present(name))
        end.everMissing = true;
    return end;
}

// Big enough that one conversion is still at work when the other starts.
Bytes saveFor(int round) {
    return saveLike(256 * 1024, static_cast<uint32_t>(1000 + round));
}

class Simultaneous : public ConvertTest {};

struct Crowd {
    std::string what;
    int rounds;
    int processes;
    size_t saveSize;
};

// The lock lets exactly one of them convert; each other one finds it busy,
// or finds the container it left and does not wrap it again. A crowd on a
// small save also has latecomers that arrive just as the first one
// renames its work file onto the save.
TEST_F(Simultaneous, ConversionsInPlaceLoseNothing) {
    const std::vector<Crowd> crowds = {
        {"pairs", kPairs, 2, 256 * 1024},
        {"crowds of 8", 40, 8, 2000},
    };
    for (const auto& c : crowds) {
        SCOPED_TRACE(c.what);
        clearDir();
        int done = 0, busy = 0, already = 0, other = 0, lost = 0, missing = 0, leftovers = 0;
        for (int round = 0; round < c.rounds; ++round) {
            const std::string name = "save-" + std::to_string(round) + ".srm";
            const Bytes plain = saveLike(c.saveSize, static_cast<uint32_t>(1000 + round));
            writeBytes(name, plain);
            const GroupEnd end = runGroup("write", name, c.processes);

            int doneHere = 0;
            for (const int code : end.codes) {
                switch (code) {
                case 0: ++done; ++doneHere; break;
                case 3: ++busy; break;
                case 4: ++already; break;
                default: ++other; ADD_FAILURE() << name << ": exit code " << code; break;
                }
            }
            EXPECT_EQ(doneHere, 1) << name;
            missing += end.everMissing;
            Bytes back;
            if (!present(name) || !unwrap(readBytes(name), back) || back != plain) {
                ++lost;
                ADD_FAILURE() << name << " is not one container of its bytes";
            }
            if (present(name + ".sav")) {
                ++leftovers;
                ADD_FAILURE() << name << ".sav was left";
            }
        }
        std::printf("write in place, %s: %d rounds of %d, %d lost, %d done, %d busy, %d already a container, "
                    "%d other, %d times missing, %d work files left\n",
                    c.what.c_str(), c.rounds, c.processes, lost, done, busy, already, other, missing, leftovers);
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(done + busy + already, c.rounds * c.processes);
        // No temporaries or work files beside the saves.
        EXPECT_EQ(entriesOf(dir_).size(), static_cast<size_t>(c.rounds));
    }
}

// The codec's own writer knows no "already a container": a second writer
// that comes after the first wraps the container again. Its lock still
// makes sure the save is never lost, nor ever absent.
TEST_F(Simultaneous, RawCodecWritesNeverLoseTheSave) {
    int plainLeft = 0, oneLayer = 0, twoLayers = 0, lost = 0, missing = 0, refused = 0, leftovers = 0;
    for (int round = 0; round < kPairs; ++round) {
        const std::string name = "save-" + std::to_string(round) + ".srm";
        const Bytes plain = saveFor(round);
        writeBytes(name, plain);
        const GroupEnd end = runGroup("raw", name, 2);

        for (const int code : end.codes) {
            EXPECT_TRUE(code == 0 || code == -RETRON_ERR_FILE) << name << ": exit code " << code;
            refused += code == -RETRON_ERR_FILE;
        }
        missing += end.everMissing;
        const Bytes file = present(name) ? readBytes(name) : Bytes{};
        Bytes inner, innermost;
        if (present(name) && file == plain)
            ++plainLeft;
        else if (unwrap(file, inner) && inner == plain)
            ++oneLayer;
        else if (unwrap(file, inner) && unwrap(inner, innermost) && innermost == plain)
            ++twoLayers;
        else {
            ++lost;
            ADD_FAILURE() << name << " lost its bytes";
        }
        if (present(name + ".sav")) {
            ++leftovers;
            ADD_FAILURE() << name << ".sav was left";
        }
    }
    std::printf("raw codec writes: %d pairs, %d lost, %d plain, %d one layer, %d two layers, %d refused (-2), "
                "%d times missing, %d work files left\n",
                kPairs, lost, plainLeft, oneLayer, twoLayers, refused, missing, leftovers);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(plainLeft + oneLayer + twoLayers, kPairs);
}

}  // namespace
}  // namespace converttest
