// One fresh file system in memory per run, installed, for the in-process
// tables: the scenarios' files are made in it, and only it sees the run.
#pragma once

#include "fault_scenarios.h"

namespace faulttest {

inline const std::string kDir = "/saves";

class InFake {
public:
    InFake() : use_(fake_) {
        inFake() = &fake_;
        fake_.makeFolder(kDir);
    }
    ~InFake() { inFake() = nullptr; }
    InFake(const InFake&) = delete;
    InFake& operator=(const InFake&) = delete;
    FakeFiles& fake() { return fake_; }

private:
    FakeFiles fake_;
    UseFake use_;
};

}  // namespace faulttest
