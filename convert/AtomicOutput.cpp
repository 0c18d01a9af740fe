#include "AtomicOutput.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>

namespace quorvane {

namespace {

using retron::StreamSource;
using retron::writeAll;
using retron::writeError;

}  // namespace

std::string temporaryNameIn(const std::string& dir) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = counter.fetch_add(1) ^ (static_cast<uint64_t>(std::rand()) << 40) ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<uintptr_t>(&counter);
    // splitmix64, so that names from one run do not look alike
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz012345";
    std::string name = dir + "/" + kTemporaryPrefix;
    for (int i = 0; i < 10; ++i, x >>= 5)
        name += digits[x & 31];
    return name + kTemporarySuffix;
}

int createTemporaryIn(const std::string& dir, std::string* name, FILE** f) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        *name = temporaryNameIn(dir);
        error = platform::createExclusive(*name, f);
    }
    if (error != 0)
        name->clear();
    return error;
}

namespace {

// Copies the whole of `from` (rewound first) to `to`.
int copyAll(FILE* from, FILE* to) {
    std::rewind(from);
    StreamSource source(from);
    for (;;) {
        size_t n = 0;
        int error = 0;
        const uint8_t* piece = source.next(&n, &error);
        if (piece == nullptr)
            return error;
        if (n == 0)
            return 0;
        if (!writeAll(to, piece, n))
            return writeError();
    }
}

// A temporary in `dir` holding all that `produce` wrote, open; on the disk
// unless `durable` leaves that to a later sync. With `unnamed`, where the
// system can, it has no name (*tmp is empty) until it is linked in: a
// program that dies before leaves nothing behind.
// Should `produce` throw, *f and *tmp already hold the temporary, for the
// caller to drop.
Result writeTemporary(const std::string& dir, const Producer& produce, std::string* tmp, OwnedFile* f,
                      platform::Durable durable = platform::Durable::now, bool unnamed = false) {
    f->reset();
    tmp->clear();
    FILE* opened = nullptr;
    if (unnamed) {
        const int error = platform::createUnnamed(dir, &opened);
        if (error != 0 && error != ENOTSUP)
            return systemFailure(Role::output, error);
    }
    if (opened == nullptr)
        if (const int error = createTemporaryIn(dir, tmp, &opened))
            return systemFailure(Role::output, error);
    f->reset(opened);
    Result r = produce(opened);
    if (r.ok())
        if (const int error = durable == platform::Durable::now ? platform::flushAndSync(opened) : platform::flush(opened))
            r = systemFailure(Role::output, error);
    if (r.ok())
        return r;
    f->reset();
    if (!tmp->empty())
        platform::removeFile(*tmp);
    return r;
}

// Gives an unnamed temporary a temporary's name in `dir`.
int nameTemporary(const std::string& dir, FILE* f, std::string* tmp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tmp = temporaryNameIn(dir);
        const int error = platform::linkNew(f, *tmp, platform::Durable::later);
        if (error != EEXIST) {
            if (error != 0)
                tmp->clear();
            return error;
        }
    }
    tmp->clear();
    return EEXIST;
}

// Puts the written temporary in place of the regular file (or the absent
// name) `path`: a failure at any point leaves the old file as it was and no
// temporary behind.
Result replaceWith(const std::string& tmp, OwnedFile f, const std::string& path, bool keepMetadata,
                   platform::Durable durable = platform::Durable::now) {
    int error = 0;
    if (keepMetadata) {
        error = platform::copyMetadata(path, f.get());
        if (error == 0)
            error = platform::flushAndSync(f.get());
    }
    // Only a close that worked leaves the bytes there for the rename.
    if (const int closed = closeChecked(f); closed != 0 && error == 0)
        error = closed;
    if (error == 0)
        error = platform::replace(tmp, path, durable);
    if (error == 0)
        return {};
    platform::removeFile(tmp);
    return systemFailure(Role::output, error);
}

// A temporary's stream, written as the codec writes to streams.
class StreamTemporary final : public TemporarySink {
public:
    explicit StreamTemporary(FILE* f) : f_(f), stream_(f) {}
    bool begin(size_t total) override { return stream_.begin(total); }
    uint8_t* room(size_t* n) override { return stream_.room(n); }
    int filled(size_t n) override { return stream_.filled(n); }
    void reset() override { stream_.reset(); }
    int put(const uint8_t* data, size_t n) override { return stream_.put(data, n); }
    int finish() override {
        const int error = stream_.finish();
        return error != 0 ? error : platform::flush(f_);
    }
    int size(uint64_t* bytes) override {
        platform::FileInfo info;
        const int error = platform::fileInfo(f_, &info);
        *bytes = info.size;
        return error;
    }

private:
    FILE* f_;
    retron::StreamSink stream_;
};

// A temporary's bare descriptor, written in pieces of the codec's size.
class DescriptorTemporary final : public TemporarySink {
public:
    explicit DescriptorTemporary(int fd) : fd_(fd) {}
    bool begin(size_t) override {
        if (piece_ == nullptr)
            piece_.reset(new (std::nothrow) uint8_t[retron::kPieceSize]);
        used_ = 0;
        return piece_ != nullptr;
    }
    uint8_t* room(size_t* n) override {
        *n = retron::kPieceSize - used_;
        return piece_.get() + used_;
    }
    int filled(size_t n) override {
        used_ += n;
        return used_ == retron::kPieceSize ? finish() : 0;
    }
    void reset() override {
        used_ = 0;
        platform::truncate(fd_);
    }
    int put(const uint8_t* data, size_t n) override {
        if (const int error = finish())
            return error;
        return n == 0 ? 0 : platform::writeFully(fd_, data, n);
    }
    int finish() override {
        const size_t n = used_;
        used_ = 0;
        return n == 0 ? 0 : platform::writeFully(fd_, piece_.get(), n);
    }
    int size(uint64_t* bytes) override {
        platform::FileInfo info;
        const int error = platform::fileInfo(fd_, &info);
        *bytes = info.size;
        return error;
    }

private:
    int fd_;
    std::unique_ptr<uint8_t[]> piece_;
    size_t used_ = 0;
};

void dropTemporary(const std::string& tmp, OwnedFile& f) {
    f.reset();
    if (!tmp.empty())  // an unnamed one is gone with its last descriptor
        platform::removeFile(tmp);
}

// Devices and pipes cannot be replaced by a rename; they take the bytes
// directly, once all of them are known to be right.
Result writeInto(const std::string& name, bool fifo, FILE* from) {
    FILE* opened = nullptr;
    if (const int error = platform::openSpecialForWriting(name, fifo, &opened))
        return systemFailure(Role::output, error);
    OwnedFile f(opened);
    int error = copyAll(from, f.get());
    if (error == 0 && std::fflush(f.get()) != 0)
        error = writeError();
    if (const int closed = closeChecked(f); closed != 0 && error == 0)
        error = closed;
    return error == 0 ? Result{} : systemFailure(Role::output, error);
}

}  // namespace

Result exportBytes(const std::string& dest, const uint8_t* data, size_t size, bool keepMetadata) {
    return exportFrom(
        dest, [&](FILE* out) { return writeAll(out, data, size) ? Result{} : systemFailure(Role::output, writeError()); },
        keepMetadata);
}

Result exportFrom(const std::string& dest, const Producer& produce, bool keepMetadata) {
    AtomicOutput out;
    const Result r = out.prepare(dest, produce, platform::Durable::now);
    return r.ok() ? out.place(keepMetadata, platform::Durable::now) : r;
}

AtomicOutput::~AtomicOutput() {
    drop();
}

AtomicOutput::AtomicOutput(AtomicOutput&& other) noexcept
    : dest_(std::move(other.dest_)),
      tmp_(std::move(other.tmp_)),
      file_(std::move(other.file_)),
      parked_(std::exchange(other.parked_, -1)) {
    other.tmp_.clear();
}

AtomicOutput& AtomicOutput::operator=(AtomicOutput&& other) noexcept {
    if (this != &other) {
        drop();
        dest_ = std::move(other.dest_);
        tmp_ = std::move(other.tmp_);
        other.tmp_.clear();
        file_ = std::move(other.file_);
        parked_ = std::exchange(other.parked_, -1);
    }
    return *this;
}

void AtomicOutput::drop() noexcept {
    if (file_ != nullptr) {
        dropTemporary(tmp_, file_);
    } else if (parked_ >= 0) {
        platform::closeDescriptor(parked_);
        parked_ = -1;
        if (!tmp_.empty())
            platform::removeFile(tmp_);
    }
}

Result AtomicOutput::park() {
    if (file_ == nullptr && parked_ >= 0)
        return {};  // kept so from the start
    if (const int error = platform::park(file_.get(), &parked_))
        return systemFailure(Role::output, error);
    static_cast<void>(file_.release());  // park closed it
    return {};
}

Result AtomicOutput::prepare(const std::string& dest, const Producer& produce, platform::Durable durable) {
    dest_ = dest;
    try {
        return writeTemporary(platform::folderOf(dest), produce, &tmp_, &file_, durable, true);
    } catch (const std::bad_alloc&) {
        return failure(RETRON_ERR_MEMORY, Role::output, Fault::noMemory);
    }
}

Result AtomicOutput::prepare(const std::string& dest, const SinkProducer& produce, platform::Durable durable) {
    dest_ = dest;
    try {
        int fd = -1;
        const int error = platform::createUnnamed(platform::folderOf(dest), &fd);
        if (error == ENOTSUP)
            return writeTemporary(
                platform::folderOf(dest),
                [&](FILE* f) {
                    StreamTemporary out(f);
                    return produce(out);
                },
                &tmp_, &file_, durable);
        if (error != 0)
            return systemFailure(Role::output, error);
        // Held from here on, for drop to close should anything throw.
        parked_ = fd;
        DescriptorTemporary out(fd);
        Result r = produce(out);
        if (r.ok() && durable == platform::Durable::now)
            if (const int synced = platform::syncFile(fd))
                r = systemFailure(Role::output, synced);
        if (!r.ok()) {
            platform::closeDescriptor(parked_);
            parked_ = -1;
        }
        return r;
    } catch (const std::bad_alloc&) {
        return failure(RETRON_ERR_MEMORY, Role::output, Fault::noMemory);
    }
}

Result AtomicOutput::sync() {
    if (const int error = file_ != nullptr ? platform::flushAndSync(file_.get()) : platform::syncFile(parked_))
        return systemFailure(Role::output, error);
    return {};
}

Result AtomicOutput::place(bool keepMetadata, platform::Durable durable, bool onlyNew, bool followOthersLinks) {
    // A new output needs no look first: the temporary goes in only where
    // nothing is. Only what is already there takes the careful path.
    const int placed = tmp_.empty() ? (file_ != nullptr ? platform::linkNew(file_.get(), dest_, durable)
                                                        : platform::linkNew(parked_, dest_, durable))
                                    : platform::placeNew(tmp_, dest_, durable);
    if (placed == 0 && file_ == nullptr) {
        platform::closeDescriptor(parked_);
        parked_ = -1;
        return {};
    }
    OwnedFile f = std::move(file_);  // from here on each path closes it
    if (f == nullptr) {
        FILE* unparked = nullptr;
        const int error = platform::unpark(parked_, &unparked);
        parked_ = -1;
        if (error != 0) {
            if (placed != 0 && !tmp_.empty())
                platform::removeFile(tmp_);
            return systemFailure(Role::output, error);
        }
        f.reset(unparked);
    }
    try {
        if (placed == 0) {
            f.reset();
            return {};
        }
        if (placed != EEXIST && (placed != ENOTSUP || tmp_.empty())) {
            dropTemporary(tmp_, f);
            return systemFailure(Role::output, placed);
        }
        if (onlyNew && placed == EEXIST) {
            dropTemporary(tmp_, f);
            return failure(RETRON_ERR_FILE, Role::output, Fault::exists, EEXIST);
        }
        // The careful path replaces by a rename, which needs a name.
        if (tmp_.empty())
            if (const int error = nameTemporary(platform::folderOf(dest_), f.get(), &tmp_)) {
                dropTemporary(tmp_, f);
                return systemFailure(Role::output, error);
            }

        std::string target = dest_;
        platform::FileInfo info;
        bool exists = false;
        Result refused;
        platform::FileInfo itself;
        if (!followOthersLinks && platform::fileInfo(dest_, false, &itself) == 0 &&
            itself.kind == platform::FileType::symlink && !platform::ownedByUser(itself))
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::linkThere);
        else if (const int error = platform::resolveLinks(target, &info, &exists))
            refused = systemFailure(Role::output, error);
        else if (exists && info.kind == platform::FileType::directory)
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::notAFile, EISDIR);
        else if (exists && !platform::writable(target, info) && info.kind == platform::FileType::regular)
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::writeProtected);  // a rename would get round it
        // Where the file system cannot refuse by itself, look, as a rename would not.
        platform::FileInfo there;
        if (refused.ok() && onlyNew && (exists || platform::fileInfo(dest_, false, &there) == 0))
            refused = failure(RETRON_ERR_FILE, Role::output, Fault::exists, EEXIST);
        if (!refused.ok()) {
            dropTemporary(tmp_, f);
            return refused;
        }
        if (exists && info.kind != platform::FileType::regular) {
            // Devices and pipes take the bytes themselves.
            const Result r = writeInto(dest_, info.kind == platform::FileType::fifo, f.get());
            dropTemporary(tmp_, f);
            return r;
        }
        if (platform::folderOf(target) == platform::folderOf(dest_))
            return replaceWith(tmp_, std::move(f), target, exists && keepMetadata, durable);
        // A link into another folder: the temporary must sit beside what it replaces.
        std::string beside;
        OwnedFile g;
        const Result copied = writeTemporary(
            platform::folderOf(target),
            [&](FILE* out) {
                const int error = copyAll(f.get(), out);
                return error == 0 ? Result{} : systemFailure(Role::output, error);
            },
            &beside, &g);
        dropTemporary(tmp_, f);
        return copied.ok() ? replaceWith(beside, std::move(g), target, exists && keepMetadata) : copied;
    } catch (const std::bad_alloc&) {
        dropTemporary(tmp_, f);
        return failure(RETRON_ERR_MEMORY, Role::output, Fault::noMemory);
    }
}

}  // namespace quorvane
