#include "WorkFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "AtomicOutput.h"
#include "PlainFile.h"
#include "RetronFormat.h"

namespace quorvane {

namespace {

using retron::decodeHeader;
using retron::writeContainer;
using retron::kHeaderSize;
using retron::kFlagCompressed;
using retron::Source;
using retron::StreamSource;
using retron::crc32Of;


}  // namespace

WorkFile::WorkFile(std::string name) : name_(std::move(name)) {}

WorkFile::~WorkFile() {
    // Either releases the lock.
    platform::closeDescriptor(parked_);
}

WorkFile::WorkFile(WorkFile&& other) noexcept
    : name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      parked_(std::exchange(other.parked_, -1)),
      committed_(std::exchange(other.committed_, false)),
      mine_(std::exchange(other.mine_, false)),
      filledFromNs_(std::exchange(other.filledFromNs_, 0)),
      id_(other.id_),
      idKnown_(std::exchange(other.idKnown_, false)) {}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept {
    if (this != &other) {
        platform::closeDescriptor(parked_);
        name_ = std::move(other.name_);
        file_ = std::move(other.file_);
        parked_ = std::exchange(other.parked_, -1);
        committed_ = std::exchange(other.committed_, false);
        mine_ = std::exchange(other.mine_, false);
        filledFromNs_ = std::exchange(other.filledFromNs_, 0);
        id_ = other.id_;
        idKnown_ = std::exchange(other.idKnown_, false);
    }
    return *this;
}

Result WorkFile::park() {
    if (const int error = platform::park(file_.get(), &parked_))
        return systemFailure(Role::workFile, error);
    static_cast<void>(file_.release());  // park closed it
    return {};
}

Result WorkFile::claim() {
    // The holder renames its work file away before it lets go of the lock:
    // a lock won on that file means it has a new name, and we start again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        FILE* opened = nullptr;
        bool created = false;
        const int error = platform::openWorkFile(name_, &opened, &created);
        if (error == ELOOP || error == EINVAL || error == EISDIR)
            return failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay, error);
        if (error != 0)
            return systemFailure(Role::workFile, error);
        OwnedFile f(opened);
        const int locked = platform::tryLock(f.get());
        if (locked == EWOULDBLOCK)
            return failure(RETRON_ERR_FILE, Role::workFile, Fault::busy);
        if (locked != 0)
            return systemFailure(Role::workFile, locked);
        if (platform::stillNames(name_, f.get())) {
            platform::FileInfo info;
            mine_ = created && platform::fileInfo(f.get(), &info) == 0 && info.size == 0;
            file_ = std::move(f);
            return {};
        }
    }
    return failure(RETRON_ERR_FILE, Role::workFile, Fault::busy);
}

Result WorkFile::mayReplace(const t_retronDataHdr& planned, FILE* save) {
    platform::FileInfo info;
    if (const int error = platform::fileInfo(file_.get(), &info))
        return systemFailure(Role::workFile, error);
    // Another name for the same file would be written through.
    if (info.links > 1)
        return failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay);
    // Empty: what a conversion that lost the race for the lock leaves.
    if (info.size == 0) {
        mine_ = true;
        return {};
    }
    uint8_t raw[kHeaderSize];
    std::rewind(file_.get());
    const bool whole = std::fread(raw, 1, kHeaderSize, file_.get()) == kHeaderSize;
    std::rewind(file_.get());
    if (whole) {
        const t_retronDataHdr there = decodeHeader(raw);
        if (there.magic == planned.magic && there.version == planned.version &&
            there.unpackedSize == planned.unpackedSize && there.dataOffset == planned.dataOffset) {
            // What fill writes first: no container that reads looks so.
            if (there.flags == kFlagCompressed && there.packedSize == 0 && there.crc == 0) {
                mine_ = true;
                return {};
            }
            // A container that may be this very save's: only its CRC-32 tells.
            uint32_t crc = planned.crc;
            const Result r = save != nullptr ? crcOfStream(save, &crc) : Result{};
            if (!r.ok())
                return r;
            if (there.crc == crc) {
                mine_ = true;
                return {};
            }
        }
    }
    return failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay);
}

Result WorkFile::fill(t_retronDataHdr* header, Source& plain, platform::Durable durable) {
    mine_ = true;
    // Stale contents go first, whatever happens next.
    if (const int error = platform::truncate(file_.get()))
        return systemFailure(Role::workFile, error);
    platform::FileInfo info;
    idKnown_ = platform::fileInfo(file_.get(), &info) == 0;
    filledFromNs_ = idKnown_ ? info.changedNs : 0;
    id_ = info.id;

    // A header that marks an unfinished attempt: compressed, with no packed
    // bytes, it never reads as a container.
    t_retronDataHdr unfinished = *header;
    unfinished.flags = kFlagCompressed;
    unfinished.packedSize = 0;
    unfinished.crc = 0;
    const uint32_t planned = header->unpackedSize;
    uint64_t read = 0;
    Result r = ofEncode(writeContainer(file_.get(), header, unfinished, plain, &read), Role::workFile);
    if (r.ok() && read != planned)
        r = failure(RETRON_ERR_FILE, Role::source, Fault::changed);
    if (!r.ok()) {
        platform::truncate(file_.get());  // an unfinished container helps nobody
        return r;
    }
    // The work file must be complete on disk before it becomes the save: now,
    // or by a sync of its file system before commit.
    if (const int error = durable == platform::Durable::now ? platform::flushAndSync(file_.get()) : platform::flush(file_.get()))
        return systemFailure(Role::workFile, error);
    return {};
}

Result WorkFile::sync() {
    if (const int error = file_ != nullptr ? platform::flushAndSync(file_.get()) : platform::syncFile(parked_))
        return systemFailure(Role::workFile, error);
    return {};
}

Result WorkFile::keepMetadataOf(const std::string& model) {
    if (const int error = platform::copyMetadata(model, file_.get()))
        return systemFailure(Role::workFile, error);
    return {};
}

Result WorkFile::commit(const std::string& target, platform::Durable durable) {
    // One rename replaces the save: at no moment is it absent.
    if (const int error = platform::replace(name_, target, durable))
        return failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, error);
    committed_ = true;
    return {};
}

namespace {

// Whether `name` is the file `id` now (no link followed).
bool names(const std::string& name, const platform::FileId& id) {
    platform::FileInfo info;
    return platform::fileInfo(name, false, &info) == 0 && info.id == id;
}

// Puts back at `target` the newest file other programs put there: `aside`
// holds `held`, the one to go back, and `target` should hold `there`. What
// comes out at each swap tells: `there` says nothing came since, and the
// swap is the last; anything else came later, and goes back in turn. `ours`
// is removed when it comes out. 0 where `held` is at `target` at the end;
// ENOTSUP where no two names can be swapped there, and nothing was done.
int swapBack(const std::string& aside, const std::string& target, platform::FileId there, platform::FileId held,
             const platform::FileId& ours) {
    const platform::FileId first = held;
    for (int swap = 0; swap < 16; ++swap) {
        const int error = platform::exchange(aside, target, platform::Durable::now);
        if (error == ENOTSUP && swap == 0)
            return ENOTSUP;
        // The name was taken away meanwhile: what goes back goes there all the same.
        if (error == ENOENT)
            return platform::placeNew(aside, target) == 0 && held == first ? 0 : -1;
        platform::FileInfo came;
        if (error != 0 || platform::fileInfo(aside, false, &came) != 0)
            return -1;
        if (came.id == there) {
            if (came.id == ours)
                platform::removeFile(aside);
            return held == first ? 0 : -1;
        }
        there = held;
        held = came.id;
    }
    return -1;
}

// Removes `name` where it is the file `id`, open as `fd`. It is moved aside
// first, so that a file another program put there a moment ago goes back
// rather than away; one that cannot be removed goes back as well.
void removeOurs(const std::string& name, int fd, const platform::FileId& id) {
    const std::string aside = temporaryNameIn(platform::folderOf(name));
    const int error = platform::placeNew(name, aside, platform::Durable::later);
    if (error == ENOTSUP) {
        if (platform::stillNames(name, fd))
            platform::removeFile(name);
        return;
    }
    if (error != 0)
        return;
    if (!names(aside, id) || platform::removeFile(aside) != 0)
        platform::placeNew(aside, name, platform::Durable::later);
}

}  // namespace

bool WorkFile::swapIn(const std::string& target, const platform::FileId& save, platform::Durable durable,
                      std::string* kept, Result* r) {
    if (!idKnown_)
        return false;
    // A locked empty file holds the work file's name while the work file
    // moves: another conversion finds it busy, and whatever stops this one
    // leaves there only what a conversion that lost the race leaves.
    const std::string dir = platform::folderOf(target);
    std::string moved;
    FILE* opened = nullptr;
    int error = createTemporaryIn(dir, &moved, &opened);
    if (error != 0)
        return false;  // no room even for an empty file: the plain way
    OwnedFile standIn(opened);
    platform::FileInfo held;
    error = platform::fileInfo(standIn.get(), &held);
    if (error == 0)
        error = platform::tryLock(standIn.get());
    if (error == 0)
        error = platform::exchange(moved, name_, platform::Durable::later);
    if (error != 0) {
        standIn.reset();
        platform::removeFile(moved);
        if (error == ENOTSUP)
            return false;
        *r = failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, error);
        return true;
    }
    // The stand-in goes once nothing can come back to the work file's name.
    const auto dropStandIn = [&] {
        removeOurs(name_, platform::descriptorOf(standIn.get()), held.id);
        standIn.reset();
    };
    // What left the work file's name must be the work file: another program
    // may have put a file of its own there meanwhile, which goes back.
    platform::FileInfo out;
    const int looked = platform::fileInfo(moved, false, &out);
    if (looked != 0 || out.id != id_) {
        // Not known: taken for the work file, which goes back all the same.
        swapBack(moved, name_, held.id, looked == 0 ? out.id : id_, held.id);
        standIn.reset();
        *r = looked != 0 ? failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, looked)
                         : failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay);
        return true;
    }
    // The work file takes the save's place; what was at the save's name
    // comes out under `moved`, and must be the save that was checked.
    error = platform::exchange(moved, target, platform::Durable::later);
    if (error != 0) {
        if (names(moved, id_))
            platform::removeFile(moved);
        dropStandIn();
        *r = error == ENOENT ? failure(RETRON_ERR_FILE, Role::source, Fault::changed)
                             : failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, error);
        return true;
    }
    const int lookedAgain = platform::fileInfo(moved, false, &out);
    if (lookedAgain == 0 && out.id == save) {
        *kept = moved;
        dropStandIn();
        if (durable == platform::Durable::now)
            platform::syncNames(dir);
        committed_ = true;
        return true;
    }
    // Another program's file: it goes back to the save's name, and the
    // container comes out. Where newer files had come to that name, the
    // newest goes back instead, and the one before stays under `moved`.
    // Not known: taken for the save, which goes back all the same.
    swapBack(moved, target, id_, lookedAgain == 0 ? out.id : save, id_);
    dropStandIn();
    *r = lookedAgain != 0 ? failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, lookedAgain)
                          : failure(RETRON_ERR_FILE, Role::source, Fault::changed);
    return true;
}

Result WorkFile::commitKeeping(const std::string& target, const platform::FileId& save, bool keep,
                               platform::Durable durable, std::string* kept) {
    kept->clear();
    Result swapped;
    if (swapIn(target, save, durable, kept, &swapped))
        return swapped;
    for (int attempt = 0; keep && attempt < 100; ++attempt) {
        *kept = temporaryNameIn(platform::folderOf(target));
        const int error = platform::addName(target, *kept);
        if (error == 0)
            break;
        kept->clear();
        if (error != EEXIST)
            break;  // nothing kept: the conversion goes on as without
    }
    // What was given the second name must be the save that was checked.
    if (!kept->empty() && !names(*kept, save)) {
        platform::removeFile(*kept);
        kept->clear();
        return failure(RETRON_ERR_FILE, Role::source, Fault::changed);
    }
    // Only the work file itself goes in: not a file another program put at its name.
    if (!platform::stillNames(name_, descriptor())) {
        if (!kept->empty())
            platform::removeFile(*kept);
        kept->clear();
        return failure(RETRON_ERR_FILE, Role::workFile, Fault::inTheWay);
    }
    const Result r = commit(target, durable);
    if (!r.ok() && !kept->empty()) {
        platform::removeFile(*kept);
        kept->clear();
    }
    return r;
}

Result WorkFile::restore(const std::string& kept, const std::string& target) {
    // By a swap where there can be one: what leaves the save's name must be
    // the container. Where another program's file is the newest there, it
    // goes back, and the save stays beside it under the temporary's name.
    platform::FileInfo save;
    const int swapped = idKnown_ && platform::fileInfo(kept, false, &save) == 0
                            ? swapBack(kept, target, id_, save.id, id_)
                            : ENOTSUP;
    if (swapped == ENOTSUP) {
        if (const int failed = platform::replace(kept, target))
            return failure(RETRON_ERR_FILE, Role::container, Fault::notReplaced, failed);
        return {};
    }
    if (swapped == 0)
        return {};
    return failure(RETRON_ERR_FILE, Role::source, Fault::changed);
}

int WorkFile::dropKept(const std::string& kept) {
    return platform::removeFile(kept);
}

void WorkFile::discard() {
    if ((file_ == nullptr && parked_ < 0) || committed_)
        return;
    platform::FileInfo info;
    if (mine_ && (idKnown_ || platform::fileInfo(descriptor(), &info) == 0))
        removeOurs(name_, descriptor(), idKnown_ ? id_ : info.id);
    file_.reset();
    platform::closeDescriptor(parked_);
    parked_ = -1;
}

}  // namespace quorvane
