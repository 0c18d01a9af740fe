#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Outcomes.h"
#include "Platform.h"
#include "Steps.h"

namespace quorvane {

size_t stepFilesOnDisk(size_t count) {
    const size_t descriptors = platform::openFileLimit();
    const size_t most = std::max<size_t>(4, std::min(kStepFiles, descriptors / 4));
    return std::min(most, std::max<size_t>(4, (count + kStepsOfACall - 1) / kStepsOfACall));
}

Outcome holdWalked(const WalkedFolders* walked, const std::string& name, Role role, platform::FolderHold* hold) {
    const FileId* folder = walked != nullptr ? walked->folderOf(name) : nullptr;
    if (folder == nullptr)
        return Outcome{};
    platform::FileId id;
    id.volume = folder->volume;
    id.index = folder->index;
    const int error = hold->hold(platform::folderOf(name), id);
    if (error == 0)
        return Outcome{};
    const Names names{name, name, name, workFileOf(name), std::string()};
    if (error == ESTALE)
        return refusal(Kind::folderChanged, role, names, RETRON_ERR_FILE);
    return outcomeOf(systemFailure(role == Role::source ? Role::source : Role::container,
                                           error),
                     names);
}

void syncFolders(std::vector<std::string> folders, SyncWitness& witness, const uint64_t* durable) {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<uint64_t> synced;
    for (const std::string& folder : folders) {
        platform::FileInfo info;
        if (platform::fileInfo(folder, true, &info) != 0 ||
            std::find(synced.begin(), synced.end(), info.id.volume) != synced.end() ||
            (durable != nullptr && info.id.volume == *durable))
            continue;
        synced.push_back(info.id.volume);
        // Not while other threads put theirs in place: each sync holds
        // up their links until it is done.
        if (witness.usable() && info.id.volume == witness.volume())
            witness.sync(true);
        else
            platform::syncVolumeOf(folder);
    }
}

}  // namespace quorvane
