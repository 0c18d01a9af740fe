#include "SharedSync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Platform.h"

namespace quorvane {

namespace {

// What a file system's syncs are at. A sync covers every ticket handed out
// before it began. It runs through the oldest witness of those waiting: the
// files of each began after their witness was opened, so a failed write of
// any of them is reported through that one.
struct Volume {
    uint64_t issued = 0;   // tickets handed out
    uint64_t covered = 0;  // every ticket up to this one has had its sync
    bool running = false;
    std::map<uint64_t, std::pair<uint64_t, int>> waiting;  // witness order -> ticket, descriptor
    // A failed write is reported once for each descriptor: a witness that
    // told it may later be the one a sync runs through, and would not tell
    // it again. Every witness opened before the last failure hears of it.
    int failure = 0;
    uint64_t failedBefore = 0;
    size_t open = 0;     // witnesses there
    size_t waiters = 0;  // of them, those waiting for a sync
    std::chrono::steady_clock::duration lastTook{};
    std::condition_variable done;
};

std::mutex registry;
std::map<uint64_t, std::unique_ptr<Volume>> volumes;
std::atomic<uint64_t> opened{0};

// Called with the registry held.
Volume& volumeFor(uint64_t id) {
    std::unique_ptr<Volume>& slot = volumes[id];
    if (!slot)
        slot = std::make_unique<Volume>();
    return *slot;
}

// How long a sync that may wait gives the other witnesses to come and
// share it, at most.
constexpr std::chrono::milliseconds kLongestWait{100};

}  // namespace

SyncWitness::SyncWitness(const std::string& folder) {
    int fd = -1;
    if (platform::openFolder(folder, &fd) != 0)
        return;
    platform::FileInfo info;
    if (platform::fileInfo(fd, &info) != 0 || !platform::syncsWholeVolume(fd) || platform::inMemory(fd)) {
        platform::closeDescriptor(fd);
        return;
    }
    fd_ = fd;
    volume_ = info.id.volume;
    order_ = ++opened;
    const std::lock_guard<std::mutex> hold(registry);
    ++volumeFor(volume_).open;
}

SyncWitness::~SyncWitness() {
    if (fd_ < 0)
        return;
    {
        const std::lock_guard<std::mutex> hold(registry);
        Volume& v = volumeFor(volume_);
        --v.open;
        v.done.notify_all();
    }
    platform::closeDescriptor(fd_);
}

SyncWitness::SyncWitness(SyncWitness&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), volume_(other.volume_), order_(other.order_) {}

SyncWitness& SyncWitness::operator=(SyncWitness&& other) noexcept {
    if (this != &other) {
        platform::closeDescriptor(fd_);
        fd_ = std::exchange(other.fd_, -1);
        volume_ = other.volume_;
        order_ = other.order_;
    }
    return *this;
}

int SyncWitness::sync(bool mayWait) const {
    if (fd_ < 0)
        return ENOTSUP;
    std::unique_lock<std::mutex> hold(registry);
    Volume& v = volumeFor(volume_);
    const uint64_t ticket = ++v.issued;
    v.waiting[order_] = {ticket, fd_};
    ++v.waiters;
    v.done.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                              v.lastTook, kLongestWait);
    while (v.covered < ticket) {
        if (v.running) {
            v.done.wait(hold);
            continue;
        }
        if (mayWait && v.waiters < v.open && std::chrono::steady_clock::now() < until) {
            v.done.wait_until(hold, until);
            continue;
        }
        v.running = true;
        const uint64_t upTo = v.issued;
        const int through = v.waiting.begin()->second.second;
        hold.unlock();
        const auto began = std::chrono::steady_clock::now();
        const int error = platform::syncVolume(through);
        const auto took = std::chrono::steady_clock::now() - began;
        hold.lock();
        v.lastTook = took;
        v.running = false;
        v.covered = upTo;
        if (error != 0) {
            v.failure = error;
            v.failedBefore = opened.load() + 1;
        }
        // Those covered are done with their witnesses, which may close now.
        for (auto at = v.waiting.begin(); at != v.waiting.end();)
            at = at->second.first <= upTo ? v.waiting.erase(at) : std::next(at);
        v.done.notify_all();
    }
    --v.waiters;
    return order_ < v.failedBefore ? v.failure : 0;
}

}  // namespace quorvane
