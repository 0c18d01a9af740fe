// One fresh file system in memory per run, installed, for the in-process
// tables: the scenarios' files are made in it, and only it sees the run.
#pragma once

#include <regex>

#include "fault_scenarios.h"
#include "sanitizers.h"

namespace faulttest {

inline const std::string kDir = "/saves";

#if QUORVANE_ADDRESS_SANITIZER
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Under the sanitizers, ten times slower, the batch tables take one call in
// four (QUORVANE_FAULTS_EVERY_POINT set: every call there too); elsewhere
// every call.
inline long batchStride() {
    return kSanitized && !everyPoint() ? 4 : 1;
}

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

// The batch's save (gameK) a trace named last: where a batch is at.
inline int lastGameNamed(const std::vector<std::string>& trace) {
    static const std::regex game(R"(/batch/game(\d+))");
    for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
        std::smatch m;
        if (std::regex_search(*it, m, game))
            return std::stoi(m[1].str());
    }
    return 0;
}

}  // namespace faulttest
