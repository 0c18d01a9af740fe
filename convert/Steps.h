// Many conversions at once, a step of files at a time, with the syncs of
// each step shared.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Conversion.h"
#include "Outcomes.h"
#include "Platform.h"
#include "ReadOut.h"
#include "Result.h"
#include "SharedSync.h"
#include "WriteInPlace.h"

namespace quorvane {

inline bool isPending(const PendingWrite& p) {
    return p.work != nullptr;
}

inline bool isPending(const PendingRead& p) {
    return p.out != nullptr;
}

inline int descriptorOf(PendingWrite& p) {
    return p.work->descriptor();
}

inline int descriptorOf(PendingRead& p) {
    return p.out->descriptor();
}

inline Result syncOne(PendingWrite& p) {
    return p.work->sync();
}

inline Result syncOne(PendingRead& p) {
    return p.out->sync();
}

inline void drop(PendingWrite& p) {
    p.work->discard();
}

inline void drop(PendingRead& p) {
    p.out.reset();
}

inline const std::string& placedIn(const PendingWrite& p) {
    return p.target;
}

inline const std::string& placedIn(const PendingRead& p) {
    return p.names.output;
}

// How much unfinished work one step holds: its files keep their work files
// or temporaries open (and locked) and their bytes on the disk until the
// step ends, with up to two descriptors each. Each step costs a sync, and
// the call one more at its end; a call of many files is cut into a few
// steps, so that one step's renames go into their folders while the
// other threads still write, instead of every thread's all at once. In
// memory a sync costs nothing, and big steps would only bunch every
// thread's renames into one folder together.
constexpr size_t kStepFiles = 2048;

constexpr size_t kStepsOfACall = 8;

constexpr size_t kStepFilesInMemory = 4;

constexpr uint64_t kStepBytes = uint64_t{256} << 20;

// The files of a step on a disk, for a call of `count` files.
size_t stepFilesOnDisk(size_t count);

// The renames into these folders, durable before any outcome is told: best
// effort, as the folder sync of a file done alone is. Those on the file
// system `durable` names, if any, are so already: a sync of all of it
// began after they were made and succeeded.
void syncFolders(std::vector<std::string> folders, SyncWitness& witness, const uint64_t* durable = nullptr);

// The step's files on the disk: one sync per file system, through the
// step's first file there, which was opened before the others, so that a
// write of theirs that failed is reported to it. Where the sync fails, each
// file is synced alone, so that only a file whose bytes did not reach the
// disk fails: it is dropped, with its outcome, and its index set to SIZE_MAX.
// A file system whose sync may not reach the disk gets each file's own
// syncs instead, as a file done alone does: those files are `alone`.
// `*witnessSynced` says whether the witness's file system had a sync of
// all of it that succeeded.
template <typename Pending>
std::vector<bool> syncStep(std::vector<std::pair<size_t, Pending>>& step, std::vector<Outcome>& outcomes,
                           SyncWitness& witness, bool* witnessSynced) {
    *witnessSynced = false;
    std::vector<uint64_t> volumes;
    std::vector<int> errors;
    std::vector<bool> alone(step.size(), false);
    for (size_t k = 0; k < step.size(); ++k) {
        auto& entry = step[k];
        const int fd = descriptorOf(entry.second);
        platform::FileInfo info;
        platform::fileInfo(fd, &info);
        auto seen = std::find(volumes.begin(), volumes.end(), info.id.volume);
        if (seen == volumes.end()) {
            volumes.push_back(info.id.volume);
            const bool throughWitness = witness.usable() && info.id.volume == witness.volume();
            errors.push_back(throughWitness                    ? witness.sync()
                             : platform::syncsWholeVolume(fd) ? platform::syncVolume(fd)
                                                              : ENOTSUP);
            if (throughWitness && errors.back() == 0)
                *witnessSynced = true;
            seen = volumes.end() - 1;
        }
        const int error = errors[static_cast<size_t>(seen - volumes.begin())];
        alone[k] = error == ENOTSUP;
        Result synced;
        if (error != 0)
            synced = syncOne(entry.second);
        if (!synced.ok()) {
            drop(entry.second);
            outcomes[entry.first] = outcomeOf(synced, entry.second.names);
            entry.first = SIZE_MAX;
        }
    }
    return alone;
}

// Runs `prepare` for one name after another and, each time the step is
// full and at the end, makes the step's files durable with one sync of each
// file system, puts them in place, and syncs once more before their outcomes
// are told. Each file keeps its own guarantee, as if it were done alone.
// `placeOf(i)` is where the i-th file goes: the steps' syncs in its folder's
// file system are shared with other threads' there (see SyncWitness).
template <typename Pending, typename Prepare, typename Place>
std::vector<Outcome> inSteps(size_t count, const Prepare& prepare, const Place& placeOf,
                             const std::function<bool()>& keepGoing) {
    std::vector<Outcome> outcomes;
    std::vector<std::pair<size_t, Pending>> step;
    uint64_t bytes = 0;
    size_t stepFiles = 0;  // set by the first file that waits for a sync
    SyncWitness witness;
    // The last step's last folder, held until the next file holds its own:
    // a folder let go and held again at each step would make every thread
    // look its names up again under the registry's lock.
    platform::FolderHold lingering;

    // The last step's files, put in place with their names not yet made
    // durable: the next step's sync does that with its own files' bytes,
    // where it syncs the whole of their file system; the call's end, or a
    // step whose sync did not, syncs their folders.
    std::vector<std::pair<size_t, Pending>> placed;
    std::vector<std::string> placedFolders;
    auto settlePlaced = [&](bool witnessSynced) {
        const uint64_t volume = witness.volume();
        syncFolders(std::move(placedFolders), witness, witnessSynced ? &volume : nullptr);
        placedFolders.clear();
        for (auto& entry : placed)
            if (entry.first != SIZE_MAX)
                settle(entry.second, outcomes[entry.first]);
        if (!placed.empty())
            lingering = std::move(placed.back().second.folder);
        placed.clear();
    };
    auto complete = [&](bool last) {
        bool witnessSynced = false;
        const std::vector<bool> alone = syncStep(step, outcomes, witness, &witnessSynced);
        settlePlaced(witnessSynced);
        for (size_t k = 0; k < step.size(); ++k) {
            auto& entry = step[k];
            if (entry.first == SIZE_MAX)
                continue;
            outcomes[entry.first] = finish(entry.second, alone[k] ? platform::Durable::now : platform::Durable::later);
            if (!alone[k])
                placedFolders.push_back(platform::folderOf(placedIn(entry.second)));
        }
        placed.swap(step);
        step.clear();
        bytes = 0;
        if (last)
            settlePlaced(false);
    };

    // Before anything is begun: the entry's guard answers for every file.
    outcomes.reserve(count);
    step.reserve(std::min(count, kStepFiles));
    try {
        for (size_t i = 0; i < count; ++i) {
            if (keepGoing && !keepGoing())
                break;
            // Opened before any file of the call is written.
            if (i == 0)
                witness = SyncWitness(platform::folderOf(placeOf(i)));
            // A file is a failure until it is told otherwise, whatever is thrown.
            outcomes.emplace_back();
            outcomes[i].kind = Kind::noMemory;
            outcomes[i].status = RETRON_ERR_MEMORY;
            Pending pending;
            Outcome prepared = prepare(i, &pending);
            lingering.release();
            // A save named twice finds its own work file locked by this step:
            // once the step is done, it finds the container instead.
            if (!isPending(pending) && prepared.kind == Kind::busy && (!step.empty() || !placed.empty())) {
                complete(true);
                prepared = prepare(i, &pending);
            }
            // A file that waits for the step has its outcome from the step.
            if (!isPending(pending)) {
                outcomes[i] = std::move(prepared);
                continue;
            }
            if (stepFiles == 0)
                stepFiles = platform::inMemory(descriptorOf(pending)) ? kStepFilesInMemory : stepFilesOnDisk(count);
            bytes += pending.bytes;
            step.emplace_back(i, std::move(pending));
            if (step.size() >= stepFiles || bytes >= kStepBytes)
                complete(false);
        }
        complete(true);
    } catch (const std::bad_alloc&) {
        // What was put in place is told once its folders are synced.
        try {
            settlePlaced(false);
        } catch (const std::bad_alloc&) {
        }
        // What was not put in place is taken away; its outcome stays a failure.
        for (auto& entry : step) {
            if (entry.first == SIZE_MAX || outcomes[entry.first].kind != Kind::noMemory)
                continue;
            drop(entry.second);
            try {
                outcomes[entry.first].sentence = entry.second.names.shown + ": out of memory";
            } catch (const std::bad_alloc&) {
            }
        }
        step.clear();
    }
    return outcomes;
}


// A file a walk found is converted in the folder the walk saw: held, so
// that its names lead nowhere else for as long as the conversion lasts.
// An outcome that is ok() when it may go on.
Outcome holdWalked(const WalkedFolders* walked, const std::string& name, Role role, platform::FolderHold* hold);

}  // namespace quorvane
