#include "Gathering.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <map>
#include <set>
#include <utility>

#include "Conversion.h"
#include "Platform.h"
#include "Sentences.h"

namespace quorvane {

namespace {

FileId idOf(const platform::FileId& id) {
    return FileId{id.volume, id.index};
}

}  // namespace

std::vector<std::string> leftOutOfWalk(const std::vector<std::string>& paths) {
    std::vector<std::string> out(paths.size());
    try {
        const std::set<std::string> all(paths.begin(), paths.end());
        const std::string suffix = workFileOf("");
        for (size_t i = 0; i < paths.size(); ++i) {
            const std::string& path = paths[i];
            const std::string name = platform::baseName(path);
            if (isReadTemporary(name)) {
                out[i] = path + ": temporary of a conversion that was stopped, left out";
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
    std::map<FileId, size_t> byFile;
    for (size_t i = 0; i < inputs.size(); ++i) {
        o.names.push_back(platform::joinPath(dir, plainNameOf(inputs[i].path, replaceExt, ext)));
        paths.push_back(inputs[i].path);
        if (inputs[i].exists)
            byFile[inputs[i].id] = i;
    }
    o.refused = sharedOutputs(paths, o.names);
    if (o.refused.size() != inputs.size())
        throw std::bad_alloc();  // not even the refusals fitted: as a failed allocation here would
    o.absent.assign(inputs.size(), false);
    // Into a folder not there yet, one look tells of every name right in it.
    platform::FileInfo folder;
    const bool noFolder = !dir.empty() && platform::fileInfo(dir, true, &folder) == ENOENT;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (noFolder && platform::joinPath(dir, platform::baseName(o.names[i])) == o.names[i]) {
            o.absent[i] = true;
            continue;
        }
        platform::FileInfo there;
        if (const int error = platform::fileInfo(o.names[i], true, &there)) {
            o.absent[i] = error == ENOENT;
            continue;
        }
        const auto hit = byFile.find(idOf(there.id));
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

std::string outputFolderProblem(const std::string& dir) {
    platform::FileInfo there;
    if (platform::fileInfo(dir, true, &there) == 0 && there.kind != platform::FileType::directory)
        return dir + ": " + notAFolder();
    return std::string();
}

std::string makeOutputFolder(const std::string& dir) {
    if (const int error = platform::makeFolders(dir))
        return dir + ": " + cannotBeMade(error);
    return std::string();
}

// ---- the walk ----------------------------------------------------------------

namespace {

class Gatherer {
public:
    explicit Gatherer(bool recursive) : recursive(recursive) {}

    // A name given by the person: links are followed, as they named them.
    void add(const std::string& path) {
        platform::FileInfo info;
        if (platform::fileInfo(path, true, &info) != 0) {
            keepMissing(path);
            return;
        }
        if (info.kind == platform::FileType::directory) {
            if (!recursive) {
                fail(path, "is a directory (use -r to go through it)");
                return;
            }
            if (!once(path, info.id, "same folder as "))
                return;
            platform::FolderWalk walk;
            if (const int error = walk.start(path)) {
                fail(path, fileFailure(error));
                return;
            }
            result.folders.add(path, idOf(info.id));
            walkFolder(walk, path);
            return;
        }
        keepFile(path, info.id);
    }

    Gathered take() { return std::move(result); }

private:
    // A file is converted once however it is named: wrapping it a second time
    // would bury the container. Each later name still hears what became of it.
    bool once(const std::string& path, const platform::FileId& id, const char* same) {
        const auto first = seen.emplace(idOf(id), path);
        if (first.second)
            return true;
        remark(GatherRemark::Level::told, path + ": " + same + first.first->second + "; done once");
        return false;
    }

    void keepFile(const std::string& path, const platform::FileId& id) {
        if (once(path, id, "same file as "))
            result.files.push_back(FolderInput{path, true, idOf(id)});
    }

    // Left to the conversion: a read can still find the work file.
    void keepMissing(const std::string& path) {
        if (missing.insert(path).second)
            result.files.push_back(FolderInput{path, false, {}});
    }

    void remark(GatherRemark::Level level, std::string sentence) {
        result.remarks.push_back(GatherRemark{level, std::move(sentence)});
    }

    void note(const std::string& path, const std::string& text) {
        remark(GatherRemark::Level::note, path + ": " + text);
    }

    void fail(const std::string& path, const std::string& text) {
        remark(GatherRemark::Level::failure, path + ": " + text);
    }

    // The current folder of `walk`, called `dir`.
    void walkFolder(platform::FolderWalk& walk, const std::string& dir) {
        std::vector<platform::FolderEntry> entries;
        if (const int error = walk.list(&entries)) {
            fail(dir, fileFailure(error));
            return;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
                      return a.name < b.name;
                  });
        // Read temporaries and work files are left out by name, before any look.
        std::vector<std::string> regular;
        for (const platform::FolderEntry& e : entries)
            if (e.kind == platform::FileType::regular)
                regular.push_back(platform::joinPath(dir, e.name));
        const std::vector<std::string> leftOut = leftOutOfWalk(regular);
        size_t nextRegular = 0;

        for (platform::FolderEntry& e : entries) {
            // A name that cannot be looked at is left out without a word:
            // gone since the listing, or in a folder that may not be searched.
            // One whose path is too long for the conversion to open fails.
            const std::string path = platform::joinPath(dir, e.name);
            const std::string why = e.kind == platform::FileType::regular ? leftOut[nextRegular++] : std::string();
            if (e.lookError != 0)
                continue;
            if (path.size() >= platform::longestPath()) {
                fail(path, fileFailure(ENAMETOOLONG));
                continue;
            }
            platform::FileType kind = e.kind;
            if (kind == platform::FileType::regular) {
                if (!why.empty()) {
                    remark(GatherRemark::Level::note, why);
                    continue;
                }
                // The one look at an input: what keeps it once.
                if (walk.lookAt(&e) != 0)
                    continue;
                kind = e.kind;
            }
            if (kind != platform::FileType::directory) {
                placeOther(e, path, kind);
            } else if (const int error = goInto(walk, e, path)) {
                fail(dir, error == ESTALE ? "changed while it was gone through; the rest of it is left out"
                                          : fileFailure(error));
                return;
            }
        }
    }

    // What is not a folder, as its kind says.
    void placeOther(const platform::FolderEntry& e, const std::string& path, platform::FileType kind) {
        if (kind == platform::FileType::symlink)
            note(path, "symbolic link, not followed");
        else if (kind != platform::FileType::regular)
            note(path, "not a regular file, left out");
        else
            keepFile(path, e.info.id);
    }

    // A subfolder of the walk's current folder. Not 0 when the way back to
    // the current folder was lost.
    int goInto(platform::FolderWalk& walk, platform::FolderEntry& e, const std::string& path) {
        platform::FileInfo info;
        if (const int error = walk.enter(e.name, &info)) {
            // Its identity still tells a repeat from a folder that cannot be read.
            if (walk.lookAt(&e) != 0) {
                // left out, as any name that cannot be looked at
            } else if (e.kind != platform::FileType::directory) {
                placeOther(e, path, e.kind);  // replaced since the listing
            } else if (once(path, e.info.id, "same folder as ")) {
                fail(path, fileFailure(error));
            }
            return 0;
        }
        if (once(path, info.id, "same folder as ")) {
            result.folders.add(path, idOf(info.id));
            walkFolder(walk, path);
        }
        return walk.leave();
    }

    bool recursive;
    Gathered result;
    std::map<FileId, std::string> seen;  // the first name of each
    std::set<std::string> missing;
};

}  // namespace

Gathered gatherInputs(const std::vector<std::string>& names, bool recursive) {
    Gatherer g(recursive);
    for (const std::string& name : names)
        g.add(name);
    return g.take();
}

void WalkedFolders::add(const std::string& dir, const FileId& id) {
    folders_[platform::heldKeyOf(dir)] = id;
}

const FileId* WalkedFolders::folderOf(const std::string& path) const {
    const auto found = folders_.find(platform::folderOf(path));
    return found == folders_.end() ? nullptr : &found->second;
}

}  // namespace quorvane
