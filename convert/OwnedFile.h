// A stream or a descriptor the layer opened, closed when its owner goes.
// Where the close's own result matters (the last writes may fail only
// then), closeChecked closes it first and says how that went.
#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>

#include "Platform.h"

namespace quorvane {

struct CloseFile {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using OwnedFile = std::unique_ptr<FILE, CloseFile>;

// Closes f now: 0, or the error its close ended in.
inline int closeChecked(OwnedFile& f) {
    FILE* const g = f.release();
    if (g == nullptr || std::fclose(g) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

// A bare descriptor the layer opened, closed when its owner goes.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    ~OwnedDescriptor() { reset(); }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            platform::closeDescriptor(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace quorvane
