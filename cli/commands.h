// The subcommands, each returning the program's exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Conversion.h"
#include "pool.h"

namespace qcli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // at least one file failed
constexpr int kExitUsage = 2;

// The threads a batch may run of the `jobs` asked for: each holds a few
// descriptors of its own and two for each file it has under way, and the
// program may hold no more than its limit.
unsigned threadsAllowed(unsigned jobs);

struct WriteOptions {
    bool stored = false;
    bool force = false;  // also: replace an output of other bytes (with outDir)
    bool recursive = false;
    quorvane::Layout layout;
    std::string outDir;  // empty: in place
    bool replaceExt = false;
    std::string ext;
};
int runWrite(const std::vector<std::string>& paths, const WriteOptions& options,
             const RunOptions& run);
// The containers written into outDir, each save left as it is.
int runWriteMany(const std::vector<std::string>& paths, const WriteOptions& options, const RunOptions& run);

// The window's read: one container to one plain file, "-" for standard
// input or output (which, a terminal, takes binary bytes only with force);
// with a layout or a size, the plain save laid out and padded or cut.
int runReadOne(const std::string& container, const std::string& output, const RunOptions& run,
               const quorvane::ReadOptions& how = {}, bool force = false);

struct ReadOptions {
    std::string outDir;
    bool recursive = false;
    bool replaceExt = false;
    std::string ext;  // with its leading dot, or empty to drop the extension
    quorvane::ReadOptions how;
};
int runReadMany(const std::vector<std::string>& containers, const ReadOptions& options,
                const RunOptions& run);

struct BlankOptions {
    uint32_t bytes = 0;  // 0: take the size of `like` or of the system's blank
    quorvane::System system = quorvane::System::asStored;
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

}  // namespace qcli
