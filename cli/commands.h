// The subcommands, each returning the program's exit status.
#pragma once

#include <string>
#include <vector>

#include "batch.h"

namespace qcli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // at least one file failed
constexpr int kExitUsage = 2;

struct WriteOptions {
    bool stored = false;
    bool force = false;
    bool recursive = false;
};
int runWrite(const std::vector<std::string>& paths, const WriteOptions& options,
             const RunOptions& run);

// The window's read: one container to one plain file, "-" for stdout.
int runReadOne(const std::string& container, const std::string& output, const RunOptions& run);

struct ReadOptions {
    std::string outDir;
    bool recursive = false;
    bool replaceExt = false;
    std::string ext;  // with its leading dot, or empty to drop the extension
};
int runReadMany(const std::vector<std::string>& containers, const ReadOptions& options,
                const RunOptions& run);

struct InfoOptions {
    bool json = false;
    bool recursive = false;
};
int runInfo(const std::vector<std::string>& containers, const InfoOptions& options,
            const RunOptions& run);

// The name a container gets in the output folder.
std::string outputName(const std::string& containerPath, const ReadOptions& options);

}  // namespace qcli
