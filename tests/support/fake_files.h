// A file system in memory behind the platform seam, for tests that make a
// chosen call fail: a tree of files and folders, descriptors, streams that
// the C library's stdio runs on (fopencookie), and a clock.
//
// Every call the program makes through it counts, the stream's reads,
// writes, seeks and closes among them. At the call chosen it can
//   fail    with an error number, doing nothing;
//   stop    dead, as a SIGKILL would: that call and everything after it
//           fails and changes nothing, destructors' tidying included, and
//           the test then looks at the tree as the kill left it (or, after
//           powerCut, as a power cut would);
//   half    a read or write does half its work and fails with ENOSPC;
//           any other call fails with ENOSPC.
// A capacity in bytes and in files makes a full disk of it.
//
// Durability is kept as a disk keeps it: a file's bytes are durable once
// synced, a folder's names once the folder (or the volume) is synced.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform.h"

namespace quorvanetest {

class FakeFiles final : public platform::FileSystem {
public:
    using Bytes = std::vector<uint8_t>;
    enum class Fault { none, fail, stop, half };

    FakeFiles();
    ~FakeFiles() override;
    FakeFiles(const FakeFiles&) = delete;
    FakeFiles& operator=(const FakeFiles&) = delete;

    // ---- what the test does ----
    // At call `at` (counted from 1 since the last arm), `how`; `error` for fail.
    void arm(long at, Fault how, int error = EIO);
    // The same, counting only the calls `among` takes (by their trace's text);
    // amongCalls() says how many there were.
    void armAmong(long at, Fault how, int error, std::function<bool(const std::string&)> among);
    long amongCalls() const;
    long calls() const;
    // What each call of the run was, in order ("replace /d/a -> /d/b").
    std::vector<std::string> trace() const;
    bool stopped() const;
    bool faulted() const;  // the armed call was reached
    std::string faultedCall() const;  // its trace's text
    // The tree as a power cut at the stop (or now) leaves it: only what was
    // made durable. Every descriptor is gone.
    void powerCut();
    // Bytes that fit in all files together; files the tree can hold.
    void setCapacity(uint64_t bytes, uint64_t files = UINT64_MAX);
    uint64_t used() const;
    uint64_t fileCount() const;  // files and folders there are, open ones without a name among them

    // The tree, outside the count: made durable at once.
    void makeFolder(const std::string& path);
    void put(const std::string& path, const Bytes& data);
    // A symbolic link to `target`, which nothing here follows.
    void putLink(const std::string& path, const std::string& target);
    std::optional<Bytes> bytes(const std::string& path) const;  // a regular file's
    bool exists(const std::string& path) const;
    std::vector<std::string> entries(const std::string& dir) const;  // sorted
    void removeAll(const std::string& path);
    // Another program writes the file, as a save's emulator would.
    void writeAsOther(const std::string& path, const Bytes& data);
    // Another program puts a new file at the name, as one that saves by a
    // rename over the old does; the old file keeps its other names, if any.
    void replaceAsOther(const std::string& path, const Bytes& data);
    // Just before call `at` runs, `what` does (another program, say); outside the count.
    // `what` may set the next one.
    void before(long at, std::function<void()> what);
    // Descriptors the program still holds.
    size_t openCount() const;
    // A file system that cannot swap two names (ENOTSUP), as some cannot.
    void withoutExchange() { exchanges_ = false; }

    // Another program's hold on a file, outside the count, until letGo:
    //   lock       another conversion's lock on it, the file made (empty)
    //              when none is there, as a work file is;
    //   writer     the file open for writing, as an emulator keeps its save:
    //              a lease on it breaks, and none can be had;
    //   exclusive  no open of it gets past (EWOULDBLOCK), as another's write
    //              lease keeps it.
    // 0 when it cannot be had now: the lock is the program's, or for
    // exclusive, the program has the file open.
    enum class Hold { lock, writer, exclusive };
    int holdAsOther(const std::string& path, Hold how);
    // The other program writes through its open file, whatever name it has now.
    void writeThrough(int hold, const Bytes& data);
    // Whether `path` leads to the file the hold is on.
    bool leadsTo(const std::string& path, int hold) const;
    // Ends the hold. A lock's holder that made the file and left it empty
    // removes it, as a conversion that gives up does.
    void letGo(int hold);

    // ---- the seam ----
    int fileInfo(const std::string& path, bool followLinks, platform::FileInfo* info) override;
    int fileInfo(FILE* f, platform::FileInfo* info) override;
    int fileInfo(int fd, platform::FileInfo* info) override;
    int descriptorOf(FILE* f) override;
    int openForReading(const std::string& path, FILE** f) override;
    int openForReading(const std::string& path, int* fd) override;
    int readFully(int fd, uint8_t* into, size_t n, size_t* got) override;
    int seekTo(int fd, int64_t offset) override;
    int createExclusive(const std::string& path, FILE** f) override;
    int createUnnamed(const std::string& dir, FILE** f) override;
    int createUnnamed(const std::string& dir, int* fd) override;
    int writeFully(int fd, const uint8_t* data, size_t n) override;
    int truncate(int fd) override;
    int openWorkFile(const std::string& path, FILE** f, bool* created) override;
    int openSpecialForWriting(const std::string& path, bool fifo, FILE** f) override;
    int tryLock(FILE* f) override;
    bool stillNames(const std::string& path, FILE* f) override;
    bool stillNames(const std::string& path, int fd) override;
    int flushAndSync(FILE* f) override;
    int flush(FILE* f) override;
    int truncate(FILE* f) override;
    int syncVolume(int fd) override;
    int syncVolumeOf(const std::string& dir) override;
    bool inMemory(int fd) override;
    int replace(const std::string& from, const std::string& to, platform::Durable durable) override;
    int removeFile(const std::string& path) override;
    int placeNew(const std::string& from, const std::string& to, platform::Durable durable) override;
    int exchange(const std::string& a, const std::string& b, platform::Durable durable) override;
    int syncNames(const std::string& dir) override;
    int linkNew(FILE* f, const std::string& to, platform::Durable durable) override;
    int linkNew(int fd, const std::string& to, platform::Durable durable) override;
    int park(FILE* f, int* fd) override;
    int unpark(int fd, FILE** f) override;
    void closeDescriptor(int fd) override;
    int syncFile(int fd) override;
    bool syncsWholeVolume(int fd) override;
    int openFolder(const std::string& dir, int* fd) override;
    int holdAgainstOthers(FILE* f, int* held) override;
    bool stillHeld(int held) override;
    int addName(const std::string& path, const std::string& to) override;
    int copyMetadata(const std::string& model, FILE* f) override;
    bool writable(const std::string& path, const platform::FileInfo& info) override;
    int resolveLinks(std::string& path, platform::FileInfo* info, bool* exists) override;
    int makeFolders(const std::string& path) override;
    int holdFolder(const std::string& dir, const platform::FileId& id, std::string* key) override;
    void releaseFolder(const std::string& key) noexcept override;
    // A walk through the tree: each step a call ("enterFolder /d/sub").
    std::unique_ptr<platform::FolderWalker> walkFolders() override;

    // The streams' side, called by the C library through the cookie.
    struct Cookie;
    long streamRead(Cookie* c, char* into, size_t n);
    long streamWrite(Cookie* c, const char* from, size_t n);
    int streamSeek(Cookie* c, int64_t* offset, int whence);
    int streamClose(Cookie* c);

private:
    class Walk;
    struct Node;
    using NodePtr = std::shared_ptr<Node>;
    struct Open {
        NodePtr node;
        bool writing = false;
        FILE* stream = nullptr;
        int64_t pos = 0;  // the stream's place is its descriptor's, as a file's offset is
    };
    struct Lease {
        NodePtr node;
        bool broken = false;
    };
    struct OtherHold {
        NodePtr node;
        Hold how = Hold::lock;
        std::string path;
        bool made = false;
    };
    struct Where {
        NodePtr folder;     // null when a folder on the way is missing
        std::string name;   // the last name
        int error = 0;      // why there is no folder
    };

    // The count and the fault: 0 to go on, else the call fails with it.
    int step(const std::string& what, bool* half = nullptr);
    Where locate(const std::string& path) const;
    NodePtr find(const std::string& path) const;
    NodePtr newNode(platform::FileType kind);
    int openFd(const NodePtr& node, bool writing);
    long writeAt(int fd, const char* from, size_t n);  // a stream's write: the count written
    long readAt(int fd, char* into, size_t n);          // a stream's read: the count, or -1
    bool heldByOther(const NodePtr& node, Hold how) const;
    int streamOf(int fd, const char* mode, FILE** f);
    Open* openOf(int fd);
    int fdOf(FILE* f) const;
    void tick(const NodePtr& node, bool bytes);
    void breakLeases(const NodePtr& node);
    void syncFolderOf(const std::string& path);
    void syncAll();
    uint64_t usedLocked(uint64_t* files = nullptr) const;
    int roomForFile() const;
    platform::FileInfo infoOf(const NodePtr& node) const;
    int nameNode(const NodePtr& node, const std::string& to, bool replaceOld, platform::Durable durable);

    mutable std::recursive_mutex mutex_;
    NodePtr root_;
    std::map<int, Open> open_;
    std::map<FILE*, int> streams_;
    std::map<int, Lease> leases_;
    std::map<int, OtherHold> others_;
    int nextHold_ = 1;
    std::set<Node*> nodes_;  // every node, for the capacity
    int nextFd_ = 3;
    int parking_ = -1;  // the descriptor whose stream park closes
    uint64_t nextIndex_ = 1;
    int64_t clock_ = 1'000'000'000;
    long calls_ = 0;
    long at_ = 0;
    std::function<bool(const std::string&)> among_;
    long amongCalls_ = 0;
    Fault how_ = Fault::none;
    int error_ = EIO;
    bool stopped_ = false;
    bool faulted_ = false;
    std::string faultedCall_;
    bool exchanges_ = true;
    uint64_t capacity_ = UINT64_MAX;
    uint64_t fileCapacity_ = UINT64_MAX;
    std::vector<std::string> trace_;
    long hookAt_ = 0;
    std::function<void()> hook_;
};

// Installs the fake for as long as it lives.
class UseFake {
public:
    explicit UseFake(FakeFiles& fake) : use_(fake) {}

private:
    platform::UseFiles use_;
};

}  // namespace quorvanetest
