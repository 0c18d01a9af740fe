#include "Gathering.h"

#include <new>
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

}  // namespace quorvane
