// Which files of a folder a walk takes: the same rule for every front end
// that goes through folders, the command line's -r and the page's folders;
// the walk itself, for a front end that has names on disk; and the folder
// that many outputs go into.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvane {

// What tells two names of one file apart from two files.
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
    bool operator<(const FileId& o) const { return volume < o.volume || (volume == o.volume && index < o.index); }
};

// For regular files found in folders (their paths: the files of one folder
// share its part), the sentence that leaves each out, or "" for one that is
// taken. Left out: a read's temporary, which only a stopped read leaves, and
// NAME.sav beside a regular file NAME, which is NAME's work file and is
// finished or passed over by NAME's own conversion.
std::vector<std::string> leftOutOfWalk(const std::vector<std::string>& paths);

// The folders a walk went through, each as the walk saw it. A file found in
// one is converted in that folder or not at all: a folder swapped for a link
// to another place, or moved away, after the walk leads nowhere new.
class WalkedFolders {
public:
    void add(const std::string& dir, const FileId& id);
    // The folder the file `path` was found in, or nullptr for a name that no
    // walk found (one the user gave).
    const FileId* folderOf(const std::string& path) const;

private:
    std::map<std::string, FileId> folders_;
};

// A save to be put into a folder: its path, and its identity when it could
// be looked at.
struct FolderInput {
    std::string path;
    bool exists = false;
    FileId id;
};

// What gathering has to say of a name that is not a file to convert.
struct GatherRemark {
    enum class Level {
        failure,  // the name fails: a directory without recursion, a folder that cannot be read
        told,     // said always, but no failure: a second name of a file already taken
        note,     // said only when asked: what a walk left out
    };
    Level level = Level::failure;
    std::string sentence;  // "NAME: what became of it"
};

struct Gathered {
    std::vector<FolderInput> files;
    std::vector<GatherRemark> remarks;
    WalkedFolders folders;  // where the files a walk found were found
};

// Expands names given by a person into files. Directories are walked with
// `recursive` (sorted by name, symbolic links inside not followed, and what
// leftOutOfWalk leaves out left out); without it a directory is a failure.
// Names of one file, also through links, are kept once, first come first
// kept; each later name gets a remark, not a failure. Missing names are
// kept: the conversion reports them.
Gathered gatherInputs(const std::vector<std::string>& names, bool recursive);

// The outputs of many saves put into the folder `dir`, each named as
// plainNameOf names it, and for each the sentence that refuses it, or "":
// an output that would hide another's (sharedOutputs), overwrite another of
// the inputs, or be its own input (unless ontoItself, as a read in place
// may). `verb` ends the sentences ("read", "written"). Told before the
// first byte is written.
struct FolderOutputs {
    std::vector<std::string> names;
    std::vector<std::string> refused;
    std::vector<bool> absent;  // nothing stood at names[i] (ReadJob::outputAbsent)
};
FolderOutputs outputsInFolder(const std::string& dir, const std::vector<FolderInput>& inputs, const std::string& ext,
                              bool replaceExt, bool ontoItself, const char* verb);

// The sentence that refuses `dir` as the folder of many outputs, or "": a
// folder, or nothing yet, takes them.
std::string outputFolderProblem(const std::string& dir);

// Makes the folder `dir` and those above it that are missing; the sentence
// that says why it could not be made, or "".
std::string makeOutputFolder(const std::string& dir);

}  // namespace quorvane
