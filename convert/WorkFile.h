// The work file NAME.sav: where a conversion in place builds its container
// before one rename puts it in place of the save.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "OwnedFile.h"
#include "Platform.h"
#include "Result.h"
#include "RetronCore.h"

namespace quorvane {

// The work file of one conversion in place, locked for as long as this
// object lives: a second conversion of the same save finds it busy.
class WorkFile {
public:
    explicit WorkFile(std::string name);
    ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;
    // The one moved from holds no file: destroying it does nothing.
    WorkFile(WorkFile&& other) noexcept;
    WorkFile& operator=(WorkFile&& other) noexcept;

    // Opens or creates the work file and takes its lock. A link, FIFO or
    // folder there is never used (inTheWay).
    Result claim();

    // Whether what is there may be replaced: only an empty file, what fill
    // writes first for a save of this size, or the start of a container
    // announcing exactly the size and CRC-32 of `save` (open, at its start,
    // where it is left; read only in that last case), or without `save`
    // planned's CRC-32.
    Result mayReplace(const t_retronDataHdr& planned, FILE* save);

    // Writes the container of the plain bytes `plain` gives (header, then
    // payload) and syncs it, or with Durable::later leaves that to a sync of
    // its file system. The CRC-32 is computed as the bytes go by: *header
    // gets it and the packed size. A count of bytes other than the header
    // announces is a save that changed meanwhile: Fault::changed.
    Result fill(t_retronDataHdr* header, retron::Source& plain, platform::Durable durable = platform::Durable::now);
    // The work file's change time as fill began to read the save (0 where
    // unknown): a save on the same local file system whose own change time
    // is older, and still the same, has not been written to since.
    int64_t filledFromNs() const { return filledFromNs_; }

    // Gives the work file the permissions and attributes of `model`.
    Result keepMetadataOf(const std::string& model);

    // Moves the work file onto `target` in one rename.
    Result commit(const std::string& target, platform::Durable durable = platform::Durable::now);

    // As commit, where `target` is still the file `save`: a file another
    // program put at that name meanwhile stays (Fault::changed). The save
    // leaves under a temporary's name beside it (*kept) for restore or
    // dropKept. Where the file system cannot swap two names, the save is
    // kept only with `keep`, as a second name, and another program's file
    // put there just before the rename is not seen.
    Result commitKeeping(const std::string& target, const platform::FileId& save, bool keep,
                         platform::Durable durable, std::string* kept);
    // Puts the kept save back at `target`, in place of the work file.
    Result restore(const std::string& kept, const std::string& target);
    static int dropKept(const std::string& kept);

    // Keeps the work file open (and locked) by its descriptor alone while it
    // waits for a shared sync (see platform::park).
    Result park();
    // Puts what fill wrote on the disk, for when a shared sync failed.
    Result sync();
    int descriptor() const { return file_ != nullptr ? platform::descriptorOf(file_.get()) : parked_; }

    // Removes the work file unless it was committed, or is not known to be
    // ours: one we created, one we wrote into, or an earlier attempt.
    void discard();

    const std::string& name() const { return name_; }

private:
    // commitKeeping by swaps: false where the file system cannot swap.
    bool swapIn(const std::string& target, const platform::FileId& save, platform::Durable durable,
                std::string* kept, Result* r);

    std::string name_;
    OwnedFile file_;
    int parked_ = -1;
    bool committed_ = false;
    bool mine_ = false;
    int64_t filledFromNs_ = 0;
    platform::FileId id_;  // the work file's, once fill has begun
    bool idKnown_ = false;
};

}  // namespace quorvane
