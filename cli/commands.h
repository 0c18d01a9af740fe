// The subcommands, each returning the program's exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Conversion.h"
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

// The window's read: one container to one plain file, "-" for stdout;
// with `size`, the plain save padded or cut to it.
int runReadOne(const std::string& container, const std::string& output, const RunOptions& run,
               const std::optional<quorvane::PlainSize>& size = std::nullopt);

struct ReadOptions {
    std::string outDir;
    bool recursive = false;
    bool replaceExt = false;
    std::string ext;  // with its leading dot, or empty to drop the extension
    std::optional<quorvane::PlainSize> size;
};
int runReadMany(const std::vector<std::string>& containers, const ReadOptions& options,
                const RunOptions& run);

struct BlankOptions {
    uint32_t bytes = 0;  // 0: take the size of `like`
    std::string like;
    uint8_t fill = 0x00;
    bool stored = false;
};
// A new container holding a blank save.
int runBlank(const std::string& output, const BlankOptions& options, const RunOptions& run);

struct InfoOptions {
    bool json = false;
    bool recursive = false;
};
int runInfo(const std::vector<std::string>& containers, const InfoOptions& options,
            const RunOptions& run);

// The name a container gets in the output folder.
std::string outputName(const std::string& containerPath, const ReadOptions& options);

}  // namespace qcli
