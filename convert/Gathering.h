// Which files of a folder a walk takes: the same rule for every front end
// that goes through folders, the command line's -r and the page's folders.
#pragma once

#include <string>
#include <vector>

namespace quorvane {

// For regular files found in folders (their paths: the files of one folder
// share its part), the sentence that leaves each out, or "" for one that is
// taken. Left out: a read's temporary, which only a stopped read leaves, and
// NAME.sav beside a regular file NAME, which is NAME's work file and is
// finished or passed over by NAME's own conversion.
std::vector<std::string> leftOutOfWalk(const std::vector<std::string>& paths);

}  // namespace quorvane
