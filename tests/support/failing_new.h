// Makes allocations fail on demand, for a test of what runs out of memory.
// Linking failing_new.cpp into a test replaces the global operator new.
#pragma once

namespace quorvanetest {

// While one lives, the allocation numbered `first` from its start (0 being
// the next one) fails with std::bad_alloc (nullptr for a nothrow one), and
// so does every one after it unless onlyThatOne, on every thread.
class FailingNew {
public:
    explicit FailingNew(long first, bool onlyThatOne = false);
    ~FailingNew();
    FailingNew(const FailingNew&) = delete;
    FailingNew& operator=(const FailingNew&) = delete;
    // Whether any allocation was refused.
    bool refused() const;
};

}  // namespace quorvanetest
