#include <map>
#include <string>
#include <vector>

#include "AtomicOutput.h"
#include "Guard.h"
#include "Platform.h"
#include "RetronCore.h"
#include "RetronFormat.h"

namespace quorvane {

std::string workFileOf(const std::string& name) {
    return guarded([] { return std::string(); }, [&]() -> std::string {
        return name + retron::kWorkSuffix;
    });
}

bool isReadTemporary(const std::string& fileName) {
    return guarded([] { return false; }, [&]() -> bool {
        const std::string prefix = kTemporaryPrefix;
        const std::string suffix = kTemporarySuffix;
        const size_t letters = 10;
        if (fileName.size() != prefix.size() + letters + suffix.size() || fileName.compare(0, prefix.size(), prefix) != 0 ||
            fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
            return false;
        for (size_t i = prefix.size(); i < prefix.size() + letters; ++i)
            if (!((fileName[i] >= 'a' && fileName[i] <= 'z') || (fileName[i] >= '0' && fileName[i] <= '5')))
                return false;
        return true;
    });
}

std::string plainNameOf(const std::string& container, bool replaceExt, const std::string& ext) {
    return guarded([] { return std::string(); }, [&]() -> std::string {
        std::string base = platform::baseName(container);
        if (!replaceExt)
            return base;
        // A leading dot names a hidden file, not an extension.
        const size_t dot = base.rfind('.');
        if (dot != std::string::npos && dot > 0)
            base.resize(dot);
        return ext.empty() || ext[0] == '.' ? base + ext : base + "." + ext;
    });
}

namespace {

// Every read refused, for when memory runs out while their names are compared.
std::vector<std::string> eachRefused(const std::vector<std::string>& containers, size_t count) {
    std::vector<std::string> refused(count);
    for (size_t i = 0; i < count && i < containers.size(); ++i)
        refused[i] = containers[i] + ": " + refusalOf(Kind::noMemory);
    return refused;
}

}  // namespace

std::vector<std::string> sharedOutputs(const std::vector<std::string>& containers,
                                       const std::vector<std::string>& outputs) {
    return guarded([&] { return eachRefused(containers, outputs.size()); }, [&]() -> std::vector<std::string> {
        std::map<std::string, std::vector<size_t>> byName;
        for (size_t i = 0; i < outputs.size(); ++i)
            byName[outputs[i]].push_back(i);
        std::vector<std::string> refused(outputs.size());
        for (const auto& entry : byName) {
            const std::vector<size_t>& group = entry.second;
            if (group.size() < 2)
                continue;
            for (size_t i : group) {
                std::string others;
                for (size_t j : group)
                    if (j != i)
                        others += (others.empty() ? "" : ", ") + containers[j];
                refused[i] = containers[i] + ": output name " + entry.first + " is shared with " + others + ", not read";
            }
        }
        return refused;
    });
}

}  // namespace quorvane
