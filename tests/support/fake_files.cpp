#include "fake_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace quorvanetest {

using platform::Durable;
using platform::FileInfo;
using platform::FileType;

// One file or folder, shared by its names and its open descriptors, so it outlives its last name
// while something still has it open. The data and entries members are what the program sees now;
// the durable pair is what a power cut leaves. Entries and bytes are synced apart, so a file's
// contents can be durable while its name is not.
struct FakeFiles::Node {
    FileType kind = FileType::regular;
    Bytes data, durable;
    std::map<std::string, NodePtr> entries, durableEntries;
    uint64_t index = 0;
    uint32_t mode = 0644;
    // Counts names, not descriptors. An unnamed file stays at 0 until linkNew gives it one.
    uint64_t links = 0;
    int64_t modified = 0, changed = 0;
    // The descriptor that holds the lock, or -1 for none. The number may outlive its descriptor,
    // so tryLock also checks that it is still open.
    int lockedBy = -1;
};

// What a stream hands back to the callbacks. It carries the descriptor number, not a pointer into
// open_, so a stream whose descriptor was dropped by arm or powerCut gets EBADF instead of
// touching a dead entry. The stream owns it from a successful fopencookie on, and streamClose
// deletes it.
struct FakeFiles::Cookie {
    FakeFiles* fake;
    int fd;
};

namespace {

// Shared by all nodes, so two FileInfo ids differ by their index alone.
constexpr uint64_t kVolume = 0xFA4E;

// Splits a path into names and resolves dots by text alone, so "/a/./b/../c" gives a, c. A ".." at
// the top is dropped, and both "/" and "" give an empty list, which stands for the root.
std::vector<std::string> partsOf(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    // The added slash ends the last name, so it is pushed by the same branch as the others.
    for (char c : path + "/") {
        if (c != '/') {
            part += c;
            continue;
        }
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    return parts;
}

// The cookie callbacks are plain functions because fopencookie takes C function pointers; each
// passes its call to the fake the cookie names.
ssize_t cookieRead(void* c, char* into, size_t n) {
    auto* cookie = static_cast<FakeFiles::Cookie*>(c);
    return cookie->fake->streamRead(cookie, into, n);
}
ssize_t cookieWrite(void* c, const char* from, size_t n) {
    auto* cookie = static_cast<FakeFiles::Cookie*>(c);
    return cookie->fake->streamWrite(cookie, from, n);
}
int cookieSeek(void* c, off64_t* offset, int whence) {
    auto* cookie = static_cast<FakeFiles::Cookie*>(c);
    // The copy bridges off64_t and int64_t, which need not be the same type. A failed streamSeek
    // leaves it as it was, so writing it back is harmless.
    int64_t at = *offset;
    const int r = cookie->fake->streamSeek(cookie, &at, whence);
    *offset = at;
    return r;
}
int cookieClose(void* c) {
    auto* cookie = static_cast<FakeFiles::Cookie*>(c);
    return cookie->fake->streamClose(cookie);
}

}  // namespace

FakeFiles::FakeFiles() {
    root_ = newNode(FileType::directory);
    // The root is in no entries map, so its one link is set by hand.
    root_->links = 1;
    root_->mode = 0755;
}

FakeFiles::~FakeFiles() {
    // Streams the program left open would call back into a fake that is gone.
    std::vector<FILE*> left;
    // The streams are copied out first because fclose comes back through streamClose, which erases
    // from streams_ and would invalidate an iterator over it.
    for (const auto& s : streams_)
        left.push_back(s.first);
    for (FILE* f : left)
        std::fclose(f);
}

// ---- the count ----------------------------------------------------------------

void FakeFiles::arm(long at, Fault how, int error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A program stopped dead holds nothing any more.
    if (stopped_) {
        open_.clear();
        leases_.clear();
    }
    calls_ = 0;
    among_ = nullptr;
    amongCalls_ = 0;
    at_ = at;
    how_ = how;
    error_ = error;
    stopped_ = false;
    faulted_ = false;
    trace_.clear();
}

void FakeFiles::armAmong(long at, Fault how, int error, std::function<bool(const std::string&)> among) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    arm(at, how, error);
    among_ = std::move(among);
}

long FakeFiles::amongCalls() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return among_ ? amongCalls_ : calls_;
}

// Runs what just before call number at does its work, for example to let another program change a
// file between two calls. It runs with the mutex held, which is why the mutex must be recursive.
// Helpers such as put and writeAsOther do not pass through step, so using them leaves the count
// alone.
void FakeFiles::before(long at, std::function<void()> what) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    hookAt_ = at;
    hook_ = std::move(what);
}

long FakeFiles::calls() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeFiles::trace() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return trace_;
}

bool FakeFiles::stopped() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stopped_;
}

bool FakeFiles::faulted() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return faulted_;
}

std::string FakeFiles::faultedCall() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return faulted_ ? faultedCall_ : std::string();
}

int FakeFiles::step(const std::string& what, bool* half) {
    if (stopped_)
        return EIO;
    ++calls_;
    trace_.push_back(what);
    if (calls_ == hookAt_ && hook_) {
        // A copy: the hook may set the next one.
        const std::function<void()> hook = hook_;
        hook();
    }
    if (among_ && !among_(what))
        return 0;
    if ((among_ ? ++amongCalls_ : calls_) != at_ || how_ == Fault::none)
        return 0;
    faulted_ = true;
    faultedCall_ = what;
    switch (how_) {
    case Fault::stop:
        stopped_ = true;
        return EIO;
    case Fault::fail:
        return error_;
    case Fault::half:
        if (half != nullptr) {
            *half = true;
            return 0;
        }
        return ENOSPC;
    case Fault::none:
        break;
    }
    return 0;
}

// ---- the tree -----------------------------------------------------------------

FakeFiles::NodePtr FakeFiles::newNode(FileType kind) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    // A fresh index per node gives it an identity that renames do not change and a new file under
    // an old name does not inherit. The link count is left at 0 for the caller to raise once the
    // node has a name.
    node->index = nextIndex_++;
    node->mode = kind == FileType::directory ? 0755 : 0644;
    node->modified = node->changed = clock_;
    return node;
}

// Moves a made-up clock on by 1000 ns per change, so two changes never share a timestamp, however
// fast the test runs. With bytes false, as for a link or mode change, only the changed time moves.
void FakeFiles::tick(const NodePtr& node, bool bytes) {
    clock_ += 1000;
    if (bytes)
        node->modified = clock_;
    node->changed = clock_;
}

// Finds the folder that holds the last name of path, without asking whether that name exists, so
// creating calls can use it too. For "/a/b/c" it walks a and b and returns folder b with name "c".
// Either folder is set or error is; callers test folder.
FakeFiles::Where FakeFiles::locate(const std::string& path) const {
    Where w;
    const std::vector<std::string> parts = partsOf(path);
    if (parts.empty()) {
        w.error = EBUSY;  // the root itself
        return w;
    }
    NodePtr folder = root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto found = folder->entries.find(parts[i]);
        if (found == folder->entries.end()) {
            w.error = ENOENT;
            return w;
        }
        if (found->second->kind != FileType::directory) {
            w.error = ENOTDIR;
            return w;
        }
        folder = found->second;
    }
    w.folder = folder;
    w.name = parts.back();
    return w;
}

// Returns the node at path, or null if a step of the way is missing or is not a folder. The root
// is handled first because locate refuses it with EBUSY.
FakeFiles::NodePtr FakeFiles::find(const std::string& path) const {
    if (partsOf(path).empty())
        return root_;
    const Where w = locate(path);
    if (w.folder == nullptr)
        return nullptr;
    const auto found = w.folder->entries.find(w.name);
    return found == w.folder->entries.end() ? nullptr : found->second;
}

// Adds up the bytes in use, and the nodes if asked. The seen set makes a file with two names count
// once, and the walk over open_ adds files that have no name but are still open, which take space
// on a real disk too. Folders count as files: a root, one folder and one file with two names give
// 3.
uint64_t FakeFiles::usedLocked(uint64_t* files) const {
    std::set<const Node*> seen;
    uint64_t sum = 0;
    std::function<void(const NodePtr&)> visit = [&](const NodePtr& n) {
        if (!seen.insert(n.get()).second)
            return;
        sum += n->data.size();
        for (const auto& e : n->entries)
            visit(e.second);
    };
    visit(root_);
    for (const auto& o : open_)
        visit(o.second.node);
    if (files != nullptr)
        *files = seen.size();
    return sum;
}

uint64_t FakeFiles::fileCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint64_t files = 0;
    usedLocked(&files);
    return files;
}

int FakeFiles::roomForFile() const {
    // UINT64_MAX means no limit, and skipping the count saves a walk of the whole tree for each
    // new file.
    if (fileCapacity_ == UINT64_MAX)
        return 0;
    uint64_t files = 0;
    usedLocked(&files);
    return files >= fileCapacity_ ? ENOSPC : 0;
}

uint64_t FakeFiles::used() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return usedLocked();
}

void FakeFiles::setCapacity(uint64_t bytes, uint64_t files) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    capacity_ = bytes;
    fileCapacity_ = files;
}

// Sets up folders for a test: not counted, and durable at once, unlike makeFolders.
void FakeFiles::makeFolder(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    NodePtr folder = root_;
    for (const std::string& part : partsOf(path)) {
        NodePtr& next = folder->entries[part];
        if (next == nullptr) {
            next = newNode(FileType::directory);
            next->links = 1;
        }
        // Copied after the new child is in, so a power cut keeps it. The copy covers the whole
        // folder, so other names waiting there for a sync become durable as well.
        folder->durableEntries = folder->entries;
        folder = next;
    }
}

void FakeFiles::put(const std::string& path, const Bytes& data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    makeFolder(platform::folderOf(path));
    const Where w = locate(path);
    NodePtr& node = w.folder->entries[w.name];
    if (node == nullptr) {
        node = newNode(FileType::regular);
        node->links = 1;
    }
    // An existing node is filled in place, so open descriptors and other names of the file see the
    // new bytes.
    node->data = node->durable = data;
    tick(node, true);
    w.folder->durableEntries = w.folder->entries;
}

void FakeFiles::putLink(const std::string& path, const std::string& target) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    makeFolder(platform::folderOf(path));
    const Where w = locate(path);
    NodePtr node = newNode(FileType::symlink);
    node->links = 1;
    node->mode = 0777;
    node->data = node->durable = Bytes(target.begin(), target.end());
    w.folder->entries[w.name] = node;
    w.folder->durableEntries = w.folder->entries;
}

// Gives the live bytes, synced or not; data still in a stream's buffer has not reached the node
// and does not show. A folder or a missing path gives nullopt, an empty file an empty value.
std::optional<FakeFiles::Bytes> FakeFiles::bytes(const std::string& path) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const NodePtr node = find(path);
    if (node == nullptr || node->kind != FileType::regular)
        return std::nullopt;
    return node->data;
}

bool FakeFiles::exists(const std::string& path) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return find(path) != nullptr;
}

// Names come out sorted, since they are map keys. A missing path gives the same empty list as an
// empty folder.
std::vector<std::string> FakeFiles::entries(const std::string& dir) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> names;
    const NodePtr node = find(dir);
    if (node != nullptr)
        for (const auto& e : node->entries)
            names.push_back(e.first);
    return names;
}

void FakeFiles::removeAll(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Where w = locate(path);
    if (w.folder == nullptr)
        return;
    // Dropping the one name drops the whole subtree below it; nodes that are still open live on
    // through their descriptors.
    w.folder->entries.erase(w.name);
    w.folder->durableEntries = w.folder->entries;
}

// Acts as a second program writing to the file: it keeps the node, breaks the leases on it, and is
// neither counted nor stopped by a fault. Where no regular file exists it falls back to put.
void FakeFiles::writeAsOther(const std::string& path, const Bytes& data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const NodePtr node = find(path);
    if (node == nullptr || node->kind != FileType::regular) {
        put(path, data);
        return;
    }
    breakLeases(node);
    node->data = node->durable = data;
    tick(node, true);
}

void FakeFiles::replaceAsOther(const std::string& path, const Bytes& data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Where w = locate(path);
    if (w.folder == nullptr)
        return;
    NodePtr& slot = w.folder->entries[w.name];
    if (slot != nullptr) {
        --slot->links;
        tick(slot, false);
    }
    const NodePtr node = newNode(FileType::regular);
    node->links = 1;
    node->data = node->durable = data;
    slot = node;
    tick(w.folder, true);
    w.folder->durableEntries = w.folder->entries;
}

int FakeFiles::holdAsOther(const std::string& path, Hold how) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    OtherHold h;
    h.how = how;
    h.path = path;
    h.node = find(path);
    if (h.node == nullptr) {
        const Where w = locate(path);
        if (how != Hold::lock || w.folder == nullptr)
            return 0;
        h.node = newNode(FileType::regular);
        h.node->links = 1;
        h.node->mode = 0600;
        w.folder->entries[w.name] = h.node;
        tick(w.folder, true);
        h.made = true;
    }
    if (h.node->kind != FileType::regular)
        return 0;
    const bool programLocks = h.node->lockedBy >= 0 && openOf(h.node->lockedBy) != nullptr;
    switch (how) {
    case Hold::lock:
        if (programLocks || heldByOther(h.node, Hold::lock))
            return 0;
        break;
    case Hold::writer:
        breakLeases(h.node);
        break;
    case Hold::exclusive:
        for (const auto& o : open_)
            if (o.second.node == h.node)
                return 0;
        for (const auto& l : leases_)
            if (l.second.node == h.node)
                return 0;
        break;
    }
    const int id = nextHold_++;
    others_[id] = h;
    return id;
}

void FakeFiles::writeThrough(int hold, const Bytes& data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = others_.find(hold);
    if (found == others_.end())
        return;
    const NodePtr& node = found->second.node;
    breakLeases(node);
    node->data = node->durable = data;
    tick(node, true);
}

bool FakeFiles::leadsTo(const std::string& path, int hold) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = others_.find(hold);
    return found != others_.end() && find(path) == found->second.node;
}

void FakeFiles::letGo(int hold) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = others_.find(hold);
    if (found == others_.end())
        return;
    const OtherHold h = found->second;
    others_.erase(found);
    if (h.made && h.node->data.empty() && find(h.path) == h.node) {
        const Where w = locate(h.path);
        w.folder->entries.erase(w.name);
        --h.node->links;
        tick(w.folder, true);
    }
}

bool FakeFiles::heldByOther(const NodePtr& node, Hold how) const {
    for (const auto& h : others_)
        if (h.second.node == node && h.second.how == how)
            return true;
    return false;
}

size_t FakeFiles::openCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A lease has an entry in both maps, so one held lease adds 2. Zero means that nothing is left
    // open.
    return open_.size() + leases_.size();
}

void FakeFiles::syncFolderOf(const std::string& path) {
    const Where w = locate(path);
    if (w.folder != nullptr)
        w.folder->durableEntries = w.folder->entries;
}

// Makes the whole tree durable, including open files that no name leads to.
void FakeFiles::syncAll() {
    std::set<const Node*> seen;
    std::function<void(const NodePtr&)> visit = [&](const NodePtr& n) {
        if (!seen.insert(n.get()).second)
            return;
        n->durable = n->data;
        n->durableEntries = n->entries;
        for (const auto& e : n->entries)
            visit(e.second);
    };
    visit(root_);
    for (const auto& o : open_)
        visit(o.second.node);
}

void FakeFiles::powerCut() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::set<const Node*> seen;
    std::function<void(const NodePtr&)> visit = [&](const NodePtr& n) {
        if (!seen.insert(n.get()).second)
            return;
        n->data = n->durable;
        n->entries = n->durableEntries;
        n->lockedBy = -1;
        n->links = 0;
        for (const auto& e : n->entries)
            visit(e.second);
    };
    visit(root_);
    // A file has the names the disk kept.
    root_->links = 1;
    for (const Node* n : seen)
        for (const auto& e : n->entries)
            ++e.second->links;
    // Nobody holds a descriptor after a restart.
    open_.clear();
    leases_.clear();
    others_.clear();
}

FileInfo FakeFiles::infoOf(const NodePtr& node) const {
    FileInfo info;
    info.kind = node->kind;
    // A folder reports size 0, whatever it holds.
    info.size = node->kind == FileType::regular ? node->data.size() : 0;
    info.id = {kVolume, node->index};
    info.mode = node->mode;
    info.owner = static_cast<uint32_t>(geteuid());
    info.group = static_cast<uint32_t>(getegid());
    info.links = node->links;
    info.modifiedNs = node->modified;
    info.changedNs = node->changed;
    return info;
}

// Marks leases instead of removing them, so the holder learns of it from stillHeld and still has a
// descriptor to close. Matching by node catches a write made through another name of the file.
void FakeFiles::breakLeases(const NodePtr& node) {
    for (auto& l : leases_)
        if (l.second.node == node)
            l.second.broken = true;
}

// ---- descriptors and streams ----------------------------------------------------

int FakeFiles::openFd(const NodePtr& node, bool writing) {
    // Numbers only go up, so a stale descriptor is not taken for a newer file.
    const int fd = nextFd_++;
    Open o;
    o.node = node;
    o.writing = writing;
    open_[fd] = o;
    return fd;
}

FakeFiles::Open* FakeFiles::openOf(int fd) {
    const auto found = open_.find(fd);
    return found == open_.end() ? nullptr : &found->second;
}

// Gives -1 for a stream it does not know, such as one already closed; the callers' openOf then
// finds nothing and they return EBADF.
int FakeFiles::fdOf(FILE* f) const {
    const auto found = streams_.find(f);
    return found == streams_.end() ? -1 : found->second;
}

// Wraps an open descriptor in a FILE and records the pair in both directions. On failure the
// cookie is freed and the descriptor dropped, so the caller has nothing to close.
int FakeFiles::streamOf(int fd, const char* mode, FILE** f) {
    auto* cookie = new Cookie{this, fd};
    cookie_io_functions_t io{cookieRead, cookieWrite, cookieSeek, cookieClose};
    FILE* stream = fopencookie(cookie, mode, io);
    if (stream == nullptr) {
        delete cookie;
        open_.erase(fd);
        return ENOMEM;
    }
    open_[fd].stream = stream;
    streams_[stream] = fd;
    *f = stream;
    return 0;
}

long FakeFiles::streamRead(Cookie* c, char* into, size_t n) {
    return readAt(c->fd, into, n);
}

// As the C library reads for a stream: a call at a time until all came,
// the file ended or a call failed.
int FakeFiles::readFully(int fd, uint8_t* into, size_t n, size_t* got) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *got = 0;
    while (*got < n) {
        errno = 0;
        const long r = readAt(fd, reinterpret_cast<char*>(into + *got), n - *got);
        if (r < 0)
            return errno != 0 ? errno : EIO;
        if (r == 0)
            break;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

int FakeFiles::seekTo(int fd, int64_t offset) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("seek " + std::to_string(fd)))
        return error;
    Open* o = openOf(fd);
    if (o == nullptr)
        return EBADF;
    if (offset < 0)
        return EINVAL;
    o->pos = offset;
    return 0;
}

long FakeFiles::readAt(int fd, char* into, size_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool half = false;
    if (const int error = step("read " + std::to_string(fd), &half)) {
        errno = error;
        return -1;
    }
    Open* o = openOf(fd);
    if (o == nullptr) {
        errno = EBADF;
        return -1;
    }
    int64_t& pos = o->pos;
    const Bytes& data = o->node->data;
    const size_t from = std::min(data.size(), static_cast<size_t>(pos));
    size_t count = std::min(n, data.size() - from);
    if (half)
        count /= 2;
    if (count > 0)
        std::memcpy(into, data.data() + from, count);
    pos += static_cast<int64_t>(count);
    return static_cast<long>(count);
}

// A failed write returns 0, never -1: the C library takes the count of a
// stream of its own making as unsigned.
long FakeFiles::streamWrite(Cookie* c, const char* from, size_t n) {
    return writeAt(c->fd, from, n);
}

// A descriptor's write is one call, as a stream's is: what a short one
// wrote stays written.
int FakeFiles::writeFully(int fd, const uint8_t* data, size_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    errno = 0;
    const long put = writeAt(fd, reinterpret_cast<const char*>(data), n);
    if (put >= 0 && static_cast<size_t>(put) == n)
        return 0;
    return errno != 0 ? errno : EIO;
}

long FakeFiles::writeAt(int fd, const char* from, size_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool half = false;
    if (const int error = step("write " + std::to_string(fd) + " " + std::to_string(n), &half)) {
        errno = error;
        return 0;
    }
    Open* o = openOf(fd);
    if (o == nullptr || !o->writing) {
        errno = EBADF;
        return 0;
    }
    int64_t& pos = o->pos;
    Bytes& data = o->node->data;
    size_t count = half ? n / 2 : n;
    bool full = false;
    // A full disk takes what fits.
    const uint64_t end = static_cast<uint64_t>(pos) + count;
    if (end > data.size() && capacity_ != UINT64_MAX) {
        const uint64_t used = usedLocked();
        const uint64_t room = capacity_ > used ? capacity_ - used : 0;
        if (end - data.size() > room) {
            const uint64_t fits = data.size() + room > static_cast<uint64_t>(pos)
                                      ? data.size() + room - static_cast<uint64_t>(pos)
                                      : 0;
            count = static_cast<size_t>(std::min<uint64_t>(count, fits));
            // A short count is an error to a stream of our making, which
            // then asks errno why.
            errno = ENOSPC;
            if (count == 0)
                return 0;
            full = true;
        }
    }
    if (static_cast<size_t>(pos) + count > data.size())
        data.resize(static_cast<size_t>(pos) + count);
    std::memcpy(data.data() + pos, from, count);
    pos += static_cast<int64_t>(count);
    tick(o->node, true);
    if (half || full)
        errno = ENOSPC;  // the short count tells the C library
    return static_cast<long>(count);
}

int FakeFiles::streamSeek(Cookie* c, int64_t* offset, int whence) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("seek " + std::to_string(c->fd))) {
        errno = error;
        return -1;
    }
    Open* o = openOf(c->fd);
    if (o == nullptr) {
        errno = EBADF;
        return -1;
    }
    int64_t& pos = o->pos;
    // Whatever is neither SEEK_SET nor SEEK_CUR counts from the end. A target before byte 0 is
    // refused and leaves the position alone; one past the end is accepted.
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : static_cast<int64_t>(o->node->data.size());
    if (base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    pos = base + *offset;
    *offset = pos;
    return 0;
}

int FakeFiles::streamClose(Cookie* c) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int fd = c->fd;
    // Set while park closes the stream: then only the stream and cookie go, the close is not
    // counted, and the descriptor stays in open_.
    const bool parking = fd == parking_;
    // The callback is given no FILE pointer, so the entry is looked up by descriptor.
    for (auto it = streams_.begin(); it != streams_.end(); ++it)
        if (it->second == fd) {
            streams_.erase(it);
            break;
        }
    delete c;
    if (parking)
        return 0;
    // Buffered bytes have been written by now, since fclose flushes before it calls back; those
    // writes are counted as calls of their own.
    const int error = step("close " + std::to_string(fd));
    // The descriptor is gone whatever close says, as on Linux.
    closeDescriptor(fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// ---- the seam -------------------------------------------------------------------

int FakeFiles::fileInfo(const std::string& path, bool, FileInfo* info) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("fileInfo " + path))
        return error;
    const NodePtr node = find(path);
    if (node == nullptr) {
        const Where w = locate(path);
        // Tells a missing name from a broken way to it: a file in the middle of the path gives
        // ENOTDIR.
        return w.folder == nullptr && w.error != 0 ? w.error : ENOENT;
    }
    *info = infoOf(node);
    return 0;
}

int FakeFiles::fileInfo(FILE* f, FileInfo* info) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // No step here, because the overload it calls takes it; a second one would count the call
    // twice.
    return fileInfo(fdOf(f), info);
}

int FakeFiles::fileInfo(int fd, FileInfo* info) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("fileInfo " + std::to_string(fd)))
        return error;
    const Open* o = openOf(fd);
    if (o == nullptr)
        return EBADF;
    *info = infoOf(o->node);
    return 0;
}

int FakeFiles::descriptorOf(FILE* f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return fdOf(f);
}

int FakeFiles::openForReading(const std::string& path, FILE** f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int fd = -1;
    if (const int error = openForReading(path, &fd))
        return error;
    return streamOf(fd, "rb", f);
}

int FakeFiles::openForReading(const std::string& path, int* fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *fd = -1;
    if (const int error = step("openForReading " + path))
        return error;
    const NodePtr node = find(path);
    if (node == nullptr) {
        const Where w = locate(path);
        return w.folder == nullptr && w.error != 0 ? w.error : ENOENT;
    }
    if (node->kind != FileType::regular)
        return node->kind == FileType::directory ? EISDIR : EINVAL;
    if (heldByOther(node, Hold::exclusive))
        return EWOULDBLOCK;
    *fd = openFd(node, false);
    return 0;
}

int FakeFiles::createExclusive(const std::string& path, FILE** f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("createExclusive " + path))
        return error;
    const Where w = locate(path);
    if (w.folder == nullptr)
        return w.error;
    // Checked before room, so an existing name gives EEXIST even on a full disk.
    if (w.folder->entries.count(w.name) != 0)
        return EEXIST;
    if (const int error = roomForFile())
        return error;
    NodePtr node = newNode(FileType::regular);
    node->links = 1;
    // The name is live only; a power cut loses it unless the folder or the volume is synced first.
    w.folder->entries[w.name] = node;
    tick(w.folder, true);
    return streamOf(openFd(node, true), "w+b", f);
}

int FakeFiles::createUnnamed(const std::string& dir, FILE** f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int fd = -1;
    if (const int error = createUnnamed(dir, &fd))
        return error;
    return streamOf(fd, "w+b", f);
}

int FakeFiles::createUnnamed(const std::string& dir, int* fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *fd = -1;
    if (const int error = step("createUnnamed " + dir))
        return error;
    const NodePtr folder = find(dir);
    if (folder == nullptr)
        return ENOENT;
    if (folder->kind != FileType::directory)
        return ENOTDIR;
    if (const int error = roomForFile())
        return error;
    NodePtr node = newNode(FileType::regular);
    node->mode = 0644;
    *fd = openFd(node, true);
    return 0;
}

int FakeFiles::openWorkFile(const std::string& path, FILE** f, bool* created) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("openWorkFile " + path))
        return error;
    const Where w = locate(path);
    if (w.folder == nullptr)
        return w.error;
    if (w.folder->entries.count(w.name) == 0)
        if (const int error = roomForFile())
            return error;
    NodePtr& slot = w.folder->entries[w.name];
    *created = slot == nullptr;
    if (*created) {
        slot = newNode(FileType::regular);
        slot->links = 1;
        slot->mode = 0600;
        tick(w.folder, true);
    } else if (slot->kind != FileType::regular) {
        return slot->kind == FileType::symlink ? ELOOP : EINVAL;
    } else if (heldByOther(slot, Hold::exclusive)) {
        return EWOULDBLOCK;
    }
    return streamOf(openFd(slot, true), "r+b", f);
}

// The tree has no special files to open, so even a call without a fault ends in an error.
int FakeFiles::openSpecialForWriting(const std::string& path, bool, FILE**) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("openSpecialForWriting " + path))
        return error;
    return find(path) == nullptr ? ENOENT : EINVAL;
}

int FakeFiles::tryLock(FILE* f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int fd = fdOf(f);
    if (const int error = step("tryLock " + std::to_string(fd)))
        return error;
    Open* o = openOf(fd);
    if (o == nullptr)
        return EBADF;
    if ((o->node->lockedBy >= 0 && o->node->lockedBy != fd && openOf(o->node->lockedBy) != nullptr) ||
        heldByOther(o->node, Hold::lock))
        return EWOULDBLOCK;
    o->node->lockedBy = fd;
    return 0;
}

bool FakeFiles::stillNames(const std::string& path, FILE* f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stillNames(path, fdOf(f));
}

// Compares nodes, so a new file put under the same name gives false. A fault on this call also
// gives false, as there is no error to return.
bool FakeFiles::stillNames(const std::string& path, int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (step("stillNames " + path) != 0)
        return false;
    const Open* o = openOf(fd);
    return o != nullptr && find(path) == o->node;
}

int FakeFiles::flushAndSync(FILE* f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The flush goes through streamWrite, so buffered bytes make counted writes before the counted
    // sync, and a fault can hit either. Syncing without it would make old bytes durable.
    if (std::fflush(f) != 0)
        return errno;
    return syncFile(fdOf(f));
}

int FakeFiles::flush(FILE* f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::fflush(f) == 0 ? 0 : errno;
}

int FakeFiles::truncate(FILE* f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Flushed first, or bytes still buffered could land in the file after it was emptied.
    if (std::fflush(f) != 0)
        return errno;
    const int fd = fdOf(f);
    if (const int error = step("truncate " + std::to_string(fd)))
        return error;
    Open* o = openOf(fd);
    if (o == nullptr || !o->writing)
        return EBADF;
    // The durable bytes stay until the next sync, so a power cut before it brings the old contents
    // back.
    o->node->data.clear();
    tick(o->node, true);
    // Without this the next write would start at the old position and leave a gap of zeros before
    // it.
    std::rewind(f);
    return 0;
}

int FakeFiles::truncate(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("truncate " + std::to_string(fd)))
        return error;
    Open* o = openOf(fd);
    if (o == nullptr || !o->writing)
        return EBADF;
    o->node->data.clear();
    o->pos = 0;
    tick(o->node, true);
    return 0;
}

int FakeFiles::syncVolume(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("syncVolume " + std::to_string(fd)))
        return error;
    if (openOf(fd) == nullptr)
        return EBADF;
    syncAll();
    return 0;
}

int FakeFiles::syncVolumeOf(const std::string& dir) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("syncVolumeOf " + dir))
        return error;
    if (find(dir) == nullptr)
        return ENOENT;
    syncAll();
    return 0;
}

bool FakeFiles::inMemory(int) {
    return false;  // a disk: every sync counts
}

// Gives node a name, for replace, placeNew, linkNew and addName. It takes no step, so each of
// those stays one counted call, and it leaves removing an old name to the caller.
int FakeFiles::nameNode(const NodePtr& node, const std::string& to, bool replaceOld, Durable durable) {
    const Where w = locate(to);
    if (w.folder == nullptr)
        return w.error;
    // Creates an empty slot for a new name; the checks below return only when the slot was filled,
    // so a null one does not stay behind.
    NodePtr& slot = w.folder->entries[w.name];
    if (slot != nullptr && !replaceOld)
        return EEXIST;
    if (slot == node)
        return 0;
    if (slot != nullptr) {
        if (slot->kind == FileType::directory)
            return EISDIR;
        // The replaced file loses this name but lives on for its other names and open descriptors.
        --slot->links;
        tick(slot, false);
    }
    slot = node;
    ++node->links;
    tick(node, false);
    tick(w.folder, true);
    if (durable == Durable::now)
        w.folder->durableEntries = w.folder->entries;
    return 0;
}

int FakeFiles::replace(const std::string& from, const std::string& to, Durable durable) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("replace " + from + " -> " + to))
        return error;
    const Where a = locate(from);
    if (a.folder == nullptr)
        return a.error;
    const auto found = a.folder->entries.find(a.name);
    if (found == a.folder->entries.end())
        return ENOENT;
    const NodePtr node = found->second;
    // Both paths name the same file, so nothing is done and both names stay, as with rename.
    if (find(to) == node)
        return 0;
    const Where b = locate(to);
    if (b.folder == nullptr)
        return b.error;
    a.folder->entries.erase(a.name);
    --node->links;
    tick(a.folder, true);
    // Passes Durable::later so that the target folder does not become durable ahead of the source.
    // If naming fails, for example with EISDIR, the old name and link are put back.
    if (const int error = nameNode(node, to, true, Durable::later)) {
        a.folder->entries[a.name] = node;
        ++node->links;
        return error;
    }
    // Both folders become durable in the same step, so a power cut cannot fall between them and
    // show the file under both names or neither.
    if (durable == Durable::now) {
        a.folder->durableEntries = a.folder->entries;
        b.folder->durableEntries = b.folder->entries;
    }
    return 0;
}

int FakeFiles::exchange(const std::string& a, const std::string& b, Durable durable) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("exchange " + a + " <-> " + b))
        return error;
    if (!exchanges_)
        return ENOTSUP;
    const Where x = locate(a), y = locate(b);
    if (x.folder == nullptr || y.folder == nullptr)
        return x.folder == nullptr ? x.error : y.error;
    const auto first = x.folder->entries.find(x.name);
    const auto second = y.folder->entries.find(y.name);
    if (first == x.folder->entries.end() || second == y.folder->entries.end())
        return ENOENT;
    std::swap(first->second, second->second);
    tick(first->second, false);
    tick(second->second, false);
    tick(x.folder, true);
    tick(y.folder, true);
    if (durable == Durable::now) {
        x.folder->durableEntries = x.folder->entries;
        y.folder->durableEntries = y.folder->entries;
    }
    return 0;
}

int FakeFiles::syncNames(const std::string& dir) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("syncNames " + dir))
        return error;
    const NodePtr folder = find(dir);
    if (folder == nullptr || folder->kind != FileType::directory)
        return ENOENT;
    folder->durableEntries = folder->entries;
    return 0;
}

int FakeFiles::removeFile(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("removeFile " + path))
        return error;
    const Where w = locate(path);
    if (w.folder == nullptr)
        return w.error;
    const auto found = w.folder->entries.find(w.name);
    if (found == w.folder->entries.end())
        return ENOENT;
    if (found->second->kind == FileType::directory && !found->second->entries.empty())
        return ENOTEMPTY;
    --found->second->links;
    tick(found->second, false);
    // Only the live name goes; until the folder is synced, a power cut brings the file back. Open
    // descriptors keep working.
    w.folder->entries.erase(found);
    tick(w.folder, true);
    return 0;
}

int FakeFiles::placeNew(const std::string& from, const std::string& to, Durable durable) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("placeNew " + from + " -> " + to))
        return error;
    const Where a = locate(from);
    if (a.folder == nullptr)
        return a.error;
    const auto found = a.folder->entries.find(a.name);
    if (found == a.folder->entries.end())
        return ENOENT;
    const NodePtr node = found->second;
    const Where b = locate(to);
    if (b.folder == nullptr)
        return b.error;
    // Checked before the old name is erased, so a refusal leaves the source untouched and the
    // naming below cannot meet a taken name.
    if (b.folder->entries.count(b.name) != 0)
        return EEXIST;
    a.folder->entries.erase(a.name);
    --node->links;
    nameNode(node, to, false, Durable::later);
    if (durable == Durable::now) {
        a.folder->durableEntries = a.folder->entries;
        b.folder->durableEntries = b.folder->entries;
    }
    return 0;
}

int FakeFiles::linkNew(FILE* f, const std::string& to, Durable durable) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return linkNew(fdOf(f), to, durable);
}

int FakeFiles::linkNew(int fd, const std::string& to, Durable durable) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("linkNew " + std::to_string(fd) + " -> " + to))
        return error;
    const Open* o = openOf(fd);
    if (o == nullptr)
        return EBADF;
    // For a file from createUnnamed this is its first name and takes its links from 0 to 1. A
    // taken name gives EEXIST.
    return nameNode(o->node, to, false, durable);
}

// Gives up the FILE but keeps the file open under its descriptor, with position and lock intact,
// until unpark or closeDescriptor.
int FakeFiles::park(FILE* f, int* fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *fd = -1;
    // Flushed while an error can still be returned; after this the close has no bytes left to
    // write.
    if (std::fflush(f) != 0)
        return errno;
    const int from = fdOf(f);
    if (const int error = step("park " + std::to_string(from)))
        return error;
    Open* o = openOf(from);
    if (o == nullptr)
        return EBADF;
    // The stream goes, its descriptor stays: the close below is no call.
    o->stream = nullptr;
    streams_.erase(f);
    // Tells streamClose, which the fclose calls on this thread under the same mutex, to spare the
    // descriptor.
    parking_ = from;
    std::fclose(f);
    parking_ = -1;
    *fd = from;
    return 0;
}

int FakeFiles::unpark(int fd, FILE** f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("unpark " + std::to_string(fd))) {
        // A failed unpark uses the descriptor up, as a failure in streamOf does, so the caller
        // must not close it again.
        closeDescriptor(fd);
        return error;
    }
    if (openOf(fd) == nullptr)
        return EBADF;
    // The new stream goes on from the position kept in open_, and a descriptor opened for reading
    // still refuses writes despite the mode.
    return streamOf(fd, "r+b", f);
}

// Not counted, and harmless for an unknown number. It frees the lock only if this descriptor holds
// it, and ends a lease of the same number.
void FakeFiles::closeDescriptor(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = open_.find(fd);
    if (found != open_.end()) {
        if (found->second.node->lockedBy == fd)
            found->second.node->lockedBy = -1;
        open_.erase(found);
    }
    leases_.erase(fd);
}

int FakeFiles::syncFile(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("syncFile " + std::to_string(fd)))
        return error;
    Open* o = openOf(fd);
    if (o == nullptr)
        return EBADF;
    // Covers the bytes alone. A new file also needs its folder synced before its name survives a
    // power cut.
    o->node->durable = o->node->data;
    if (o->node->kind == FileType::directory)
        o->node->durableEntries = o->node->entries;
    return 0;
}

bool FakeFiles::syncsWholeVolume(int) {
    return true;
}

int FakeFiles::openFolder(const std::string& dir, int* fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("openFolder " + dir))
        return error;
    const NodePtr node = find(dir);
    if (node == nullptr)
        return ENOENT;
    if (node->kind != FileType::directory)
        return ENOTDIR;
    *fd = openFd(node, false);
    return 0;
}

int FakeFiles::holdAgainstOthers(FILE* f, int* held) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *held = -1;
    const int fd = fdOf(f);
    if (const int error = step("holdAgainstOthers " + std::to_string(fd)))
        return error;
    const Open* o = openOf(fd);
    if (o == nullptr)
        return EBADF;
    // As the system's: no read lease on a file another has open for writing.
    if (heldByOther(o->node, Hold::writer))
        return EWOULDBLOCK;
    const int lease = openFd(o->node, false);
    leases_[lease] = Lease{o->node, false};
    *held = lease;
    return 0;
}

bool FakeFiles::stillHeld(int held) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (step("stillHeld " + std::to_string(held)) != 0)
        return false;
    const auto found = leases_.find(held);
    // False once writeAsOther has changed the file or the lease was closed; a fault on the call
    // reads the same.
    return found != leases_.end() && !found->second.broken;
}

int FakeFiles::addName(const std::string& path, const std::string& to) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("addName " + path + " -> " + to))
        return error;
    const NodePtr node = find(path);
    if (node == nullptr)
        return ENOENT;
    // The new name shares the node, so a write through one name shows under the other.
    return nameNode(node, to, false, Durable::later);
}

int FakeFiles::copyMetadata(const std::string& model, FILE* f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int fd = fdOf(f);
    if (const int error = step("copyMetadata " + model + " -> " + std::to_string(fd)))
        return error;
    const NodePtr from = find(model);
    Open* o = openOf(fd);
    if (from == nullptr)
        return ENOENT;
    if (o == nullptr)
        return EBADF;
    // Only the mode is copied; the changed time moves and the modified time stays.
    o->node->mode = from->mode;
    tick(o->node, false);
    return 0;
}

bool FakeFiles::writable(const std::string&, const FileInfo& info) {
    // Looks at the owner's write bit: 0644 is writable, 0444 is not.
    return (info.mode & 0200) != 0;
}

int FakeFiles::resolveLinks(std::string& path, FileInfo* info, bool* exists) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("resolveLinks " + path))
        return error;
    // A missing path is no error: exists is false, info is left alone and 0 comes back. The path
    // itself is not rewritten.
    const NodePtr node = find(path);
    *exists = node != nullptr;
    if (node != nullptr)
        *info = infoOf(node);
    return 0;
}

int FakeFiles::makeFolders(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("makeFolders " + path))
        return error;
    NodePtr folder = root_;
    // Folders already there are passed over, so repeating the call is harmless. New ones are not
    // durable until synced.
    for (const std::string& part : partsOf(path)) {
        NodePtr& next = folder->entries[part];
        if (next == nullptr) {
            next = newNode(FileType::directory);
            next->links = 1;
            tick(folder, true);
        } else if (next->kind != FileType::directory) {
            return ENOTDIR;
        }
        folder = next;
    }
    return 0;
}

int FakeFiles::holdFolder(const std::string& dir, const platform::FileId& id, std::string* key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const int error = step("holdFolder " + dir))
        return error;
    const NodePtr node = find(dir);
    // The index tells whether dir still names the folder the caller saw before; one made anew
    // under that name gives ESTALE.
    if (node == nullptr || node->kind != FileType::directory || node->index != id.index)
        return ESTALE;
    *key = platform::heldKeyOf(dir);
    return 0;
}

// Has nothing to undo, because holdFolder only checks the folder and makes a key.
void FakeFiles::releaseFolder(const std::string&) noexcept {}

// ---- walks -----------------------------------------------------------------------

// Holds each folder on the way down, as the system's walk holds its
// descriptors: a folder renamed or replaced meanwhile is still the one walked.
class FakeFiles::Walk final : public platform::FolderWalker {
public:
    explicit Walk(FakeFiles& fake) : fake_(fake) {}

    int start(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> lock(fake_.mutex_);
        if (const int error = fake_.step("startWalk " + path))
            return error;
        const NodePtr node = fake_.find(path);
        if (node == nullptr)
            return ENOENT;
        if (node->kind != FileType::directory)
            return ENOTDIR;
        levels_.push_back(Level{node, path, false});
        return 0;
    }

    int list(std::vector<platform::FolderEntry>* entries) override {
        std::lock_guard<std::recursive_mutex> lock(fake_.mutex_);
        if (levels_.empty() || levels_.back().lost)
            return ESTALE;
        if (const int error = fake_.step("listFolder " + levels_.back().path))
            return error;
        for (const auto& e : levels_.back().node->entries) {
            platform::FolderEntry entry;
            entry.name = e.first;
            entry.kind = e.second->kind;
            entries->push_back(std::move(entry));
        }
        return 0;
    }

    int lookAt(platform::FolderEntry* entry) override {
        std::lock_guard<std::recursive_mutex> lock(fake_.mutex_);
        if (levels_.empty() || levels_.back().lost)
            return ESTALE;
        if (const int error = fake_.step("lookAt " + levels_.back().path + "/" + entry->name))
            return error;
        const auto& there = levels_.back().node->entries;
        const auto found = there.find(entry->name);
        if (found == there.end())
            return ENOENT;
        entry->info = fake_.infoOf(found->second);
        entry->kind = entry->info.kind;
        entry->described = true;
        return 0;
    }

    int enter(const std::string& name, FileInfo* info) override {
        std::lock_guard<std::recursive_mutex> lock(fake_.mutex_);
        if (levels_.empty() || levels_.back().lost)
            return ESTALE;
        const std::string path = levels_.back().path + "/" + name;
        if (const int error = fake_.step("enterFolder " + path))
            return error;
        const auto& there = levels_.back().node->entries;
        const auto found = there.find(name);
        if (found == there.end())
            return ENOENT;
        if (found->second->kind != FileType::directory)
            return found->second->kind == FileType::symlink ? ELOOP : ENOTDIR;
        *info = fake_.infoOf(found->second);
        levels_.push_back(Level{found->second, path, false});
        return 0;
    }

    // A failed step back loses the folder above, as the system's does when
    // it cannot reopen it.
    int leave() override {
        std::lock_guard<std::recursive_mutex> lock(fake_.mutex_);
        if (levels_.size() < 2)
            return EINVAL;
        const int error = fake_.step("leaveFolder " + levels_.back().path);
        levels_.pop_back();
        if (error != 0)
            levels_.back().lost = true;
        return error;
    }

private:
    struct Level {
        NodePtr node;
        std::string path;
        bool lost = false;
    };
    FakeFiles& fake_;
    std::vector<Level> levels_;
};

std::unique_ptr<platform::FolderWalker> FakeFiles::walkFolders() {
    return std::make_unique<Walk>(*this);
}

}  // namespace quorvanetest
