// Which files of a folder a walk takes: the same rule for every front end
// that goes through folders, the command line's -r and the page's folders.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Platform.h"

namespace quorvane {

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
    void add(const std::string& dir, const platform::FileId& id);
    // The folder the file `path` was found in, or nullptr for a name that no
    // walk found (one the user gave).
    const platform::FileId* folderOf(const std::string& path) const;

private:
    std::map<std::string, platform::FileId> folders_;
};

// A save to be put into a folder: its path, and its identity when it could
// be looked at.
struct FolderInput {
    std::string path;
    bool exists = false;
    platform::FileId id;
};

// The outputs of many saves put into the folder `dir`, each named as
// plainNameOf names it, and for each the sentence that refuses it, or "":
// an output that would hide another's (sharedOutputs), overwrite another of
// the inputs, or be its own input (unless ontoItself, as a read in place
// may). `verb` ends the sentences ("read", "written"). Told before the
// first byte is written.
struct FolderOutputs {
    std::vector<std::string> names;
    std::vector<std::string> refused;
};
FolderOutputs outputsInFolder(const std::string& dir, const std::vector<FolderInput>& inputs, const std::string& ext,
                              bool replaceExt, bool ontoItself, const char* verb);

}  // namespace quorvane
