#include "SharedSync.h"

#include <atomic>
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
    std::condition_variable done;
};

std::mutex registry;
std::map<uint64_t, std::unique_ptr<Volume>> volumes;
std::atomic<uint64_t> opened{0};

}  // namespace

SyncWitness::SyncWitness(const std::string& folder) {
    int fd = -1;
    if (platform::openFolder(folder, &fd) != 0)
        return;
    platform::FileInfo info;
    if (platform::describe(fd, &info) != 0 || !platform::syncsWholeVolume(fd) || platform::inMemory(fd)) {
        platform::closeDescriptor(fd);
        return;
    }
    fd_ = fd;
    volume_ = info.id.volume;
    order_ = ++opened;
}

SyncWitness::~SyncWitness() {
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

int SyncWitness::sync() const {
    if (fd_ < 0)
        return ENOTSUP;
    std::unique_lock<std::mutex> hold(registry);
    std::unique_ptr<Volume>& slot = volumes[volume_];
    if (!slot)
        slot = std::make_unique<Volume>();
    Volume& v = *slot;
    const uint64_t ticket = ++v.issued;
    v.waiting[order_] = {ticket, fd_};
    while (v.covered < ticket) {
        if (v.running) {
            v.done.wait(hold);
            continue;
        }
        v.running = true;
        const uint64_t upTo = v.issued;
        const int through = v.waiting.begin()->second.second;
        hold.unlock();
        const int error = platform::syncVolume(through);
        hold.lock();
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
    return order_ < v.failedBefore ? v.failure : 0;
}

}  // namespace quorvane
