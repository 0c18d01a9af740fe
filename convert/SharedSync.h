#pragma once

#include <cstdint>
#include <string>

// One sync of a file system for every thread of the program that waits for
// one there, instead of one each: each sync stalls every other thread's
// creates and links on that file system while it commits.
namespace quorvane {

// A folder held open on the file system a step's files will be written to,
// opened before the first of them: a sync through it reports a failed write
// of any file written after, whoever wrote it.
class SyncWitness {
public:
    SyncWitness() = default;
    // Not shared (usable() is false) where the folder cannot be opened, or
    // its file system is in memory or may not sync as a whole.
    explicit SyncWitness(const std::string& folder);
    ~SyncWitness();
    SyncWitness(const SyncWitness&) = delete;
    SyncWitness& operator=(const SyncWitness&) = delete;
    SyncWitness(SyncWitness&& other) noexcept;
    SyncWitness& operator=(SyncWitness&& other) noexcept;

    bool usable() const { return fd_ >= 0; }
    uint64_t volume() const { return volume_; }

    // Puts everything written on the witness's file system before this call
    // on its disk, by a sync that began after it, shared with whatever other
    // threads wait meanwhile. 0, or the error of a write that failed since
    // the witness was opened. With `mayWait`, the sync waits a little for
    // the other witnesses there to come and share it.
    int sync(bool mayWait = false) const;

private:
    int fd_ = -1;
    uint64_t volume_ = 0;
    uint64_t order_ = 0;  // when it was opened, among all witnesses
};

}  // namespace quorvane
