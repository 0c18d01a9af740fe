// The one small check that the system's seam meets another program's hold as
// the fake's holdAsOther does, which the in-process busy and changed tables
// take for granted: the same steps against a real file held by a child
// process, and against the fake, each end as the table says.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

#include "in_fake.h"

namespace faulttest {
namespace {

using Hold = FakeFiles::Hold;

// Another program holding `path` until it is let go.
class RealHolder {
public:
    RealHolder(const std::string& path, Hold how) {
        int ready[2], wait[2];
        if (pipe(ready) != 0 || pipe(wait) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGIO, SIG_IGN);  // a broken lease is told so; this holder keeps going
            close(ready[0]);
            close(wait[1]);
            const int fd = how == Hold::lock       ? open(path.c_str(), O_RDWR | O_CREAT, 0600)
                           : how == Hold::writer   ? open(path.c_str(), O_WRONLY)
                                                   : open(path.c_str(), O_RDONLY);
            bool had = fd >= 0;
            if (had && how == Hold::lock)
                had = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (had && how == Hold::exclusive)
                had = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
            const char said = had ? 'y' : 'n';
            (void)!write(ready[1], &said, 1);
            char c;
            (void)!read(wait[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(wait[0]);
        letGo_ = wait[1];
        char said = 'n';
        had_ = pid_ > 0 && read(ready[0], &said, 1) == 1 && said == 'y';
        close(ready[0]);
    }
    ~RealHolder() {
        if (letGo_ >= 0)
            close(letGo_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    RealHolder(const RealHolder&) = delete;
    RealHolder& operator=(const RealHolder&) = delete;
    bool had() const { return had_; }

private:
    pid_t pid_ = -1;
    int letGo_ = -1;
    bool had_ = false;
};

// What the conversion's own steps meet, as error numbers.
struct Met {
    int open = -1;
    int claim = -1;        // the lock on the work file, or the lease on the save
    bool held = false;     // the lease still held at the end
    bool otherHad = true;  // the hold that came after the conversion's steps could be had
    bool operator==(const Met& o) const {
        return open == o.open && claim == o.claim && held == o.held && otherHad == o.otherHad;
    }
};

std::ostream& operator<<(std::ostream& out, const Met& m) {
    return out << "open " << m.open << ", claim " << m.claim << ", held " << m.held << ", other had " << m.otherHad;
}

struct Case {
    const char* what;
    Hold how;
    bool onWork;     // the hold is on NAME.sav, not NAME
    bool holdFirst;  // the holder comes before the conversion's steps, else between them and its last look
    Met expected;
};

// The conversion's steps on `save`: open the work file and lock it, or open
// the save and take the lease; `between` runs before its last look, and
// says whether the hold was had.
Met stepsOf(const std::string& save, bool onWork, const std::function<bool()>& between) {
    Met m;
    FILE* f = nullptr;
    int lease = -1;
    if (onWork) {
        bool created = false;
        m.open = platform::openWorkFile(quorvane::workFileOf(save), &f, &created);
        if (m.open == 0)
            m.claim = platform::tryLock(f);
    } else {
        m.open = platform::openForReading(save, &f);
        if (m.open == 0)
            m.claim = platform::holdAgainstOthers(f, &lease);
    }
    m.otherHad = between();
    m.held = lease >= 0 && platform::stillHeld(lease);
    platform::closeDescriptor(lease);
    if (f != nullptr)
        std::fclose(f);
    return m;
}

const Case kCases[] = {
    {"another conversion's lock on the work file", Hold::lock, true, true, {0, EWOULDBLOCK, false, true}},
    {"another's lock tried once the work file is locked", Hold::lock, true, false, {0, 0, false, false}},
    {"the save open for writing", Hold::writer, false, true, {0, EWOULDBLOCK, false, true}},
    {"the save opened for writing once leased", Hold::writer, false, false, {0, 0, false, true}},
    {"another's write lease on the save", Hold::exclusive, false, true, {EWOULDBLOCK, -1, false, true}},
    {"another's write lease tried once the save is open", Hold::exclusive, false, false, {0, 0, true, false}},
};

class HoldersAgree : public TempDirTest {
protected:
    HoldersAgree() : TempDirTest("quorvane-holders") {}
};

TEST_F(HoldersAgree, TheSystemMeetsEachHoldAsTheFakeDoes) {
    const Bytes plain = saveLike(3000, 9);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Met real;
        {
            const std::string save = path("game.srm");
            std::remove((save + ".sav").c_str());
            ASSERT_TRUE(putFile(save, plain));
            const std::string held = c.onWork ? quorvane::workFileOf(save) : save;
            std::unique_ptr<RealHolder> holder;
            if (c.holdFirst) {
                holder = std::make_unique<RealHolder>(held, c.how);
                ASSERT_TRUE(holder->had()) << "the child could not take its hold";
            }
            real = stepsOf(save, c.onWork, [&] {
                if (c.holdFirst)
                    return true;
                // An open that breaks the lease waits until the conversion lets go of it, which is at once.
                holder = std::make_unique<RealHolder>(held, c.how);
                return holder->had();
            });
            if (real.claim == ENOTSUP)
                GTEST_SKIP() << "no leases on this file system";
        }
        Met fake;
        {
            InFake run;
            const std::string save = kDir + "/game.srm";
            putFile(save, plain);
            const std::string held = c.onWork ? quorvane::workFileOf(save) : save;
            if (c.holdFirst) {
                ASSERT_NE(run.fake().holdAsOther(held, c.how), 0);
            }
            fake = stepsOf(save, c.onWork, [&] { return c.holdFirst || run.fake().holdAsOther(held, c.how) != 0; });
        }
        EXPECT_EQ(real, c.expected) << "the system's";
        EXPECT_EQ(fake, c.expected) << "the fake's";
    }
}

}  // namespace
}  // namespace faulttest
