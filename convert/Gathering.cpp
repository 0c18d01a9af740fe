#include "Gathering.h"

#include <new>
#include <map>
#include <set>

#include "Conversion.h"
#include "Platform.h"

namespace quorvane {

std::vector<std::string> leftOutOfWalk(const std::vector<std::string>& paths) {
    std::vector<std::string> out(paths.size());
    try {
        const std::set<std::string> all(paths.begin(), paths.end());
        const std::string suffix = workFileOf("");
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::string& path = paths[i];
            const std::string name = platform::baseName(path);
            if (isReadTemporary(name)) {
                out[i] = path + ": temporary of a read that was stopped, left out";
                continue;
            }
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string owner = path.substr(0, path.size() - suffix.size());
            if (all.count(owner) != 0)
                out[i] = path + ": work file of " + owner + ", left out";
        }
    } catch (const std::bad_alloc&) {
        // Taken, then: each conversion still holds to its own rules.
    }
    return out;
}

FolderOutputs outputsInFolder(const std::string& dir, const std::vector<FolderInput>& inputs, const std::string& ext,
                              bool replaceExt, bool ontoItself, const char* verb) {
    FolderOutputs o;
    std::vector<std::string> paths;
    std::map<platform::FileId, size_t> byFile;
    for (size_t i = 0; i < inputs.size(); ++i) {
        o.names.push_back(platform::joinPath(dir, plainNameOf(inputs[i].path, replaceExt, ext)));
        paths.push_back(inputs[i].path);
        if (inputs[i].exists)
            byFile[inputs[i].id] = i;
    }
    o.refused = sharedOutputs(paths, o.names);
    for (size_t i = 0; i < inputs.size(); ++i) {
        platform::FileInfo there;
        if (platform::describe(o.names[i], true, &there) != 0)
            continue;
        const auto hit = byFile.find(there.id);
        if (hit == byFile.end() || (hit->second == i && ontoItself))
            continue;
        const size_t j = hit->second;
        if (j == i) {
            if (o.refused[i].empty())
                o.refused[i] = inputs[i].path + ": output " + o.names[i] + " is the save itself; without -o, write " +
                               "turns it into its container in place";
            continue;
        }
        if (o.refused[i].empty())
            o.refused[i] = inputs[i].path + ": output " + o.names[i] + " would overwrite the input " + inputs[j].path +
                           ", not " + verb;
        if (o.refused[j].empty())
            o.refused[j] = inputs[j].path + ": the output of " + inputs[i].path + " would overwrite it, not " + verb;
    }
    return o;
}

void WalkedFolders::add(const std::string& dir, const platform::FileId& id) {
    folders_[platform::heldKeyOf(dir)] = id;
}

const platform::FileId* WalkedFolders::folderOf(const std::string& path) const {
    const auto found = folders_.find(platform::folderOf(path));
    return found == folders_.end() ? nullptr : &found->second;
}

}  // namespace quorvane
