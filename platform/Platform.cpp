// The free functions of Platform.h: each goes to the file system installed.
#include "Platform.h"

#include "SystemFiles.h"

#include <atomic>
#include <new>

namespace platform {

namespace {

// The file system put in place of the system's own, or null while there is none. The free
// functions that touch files ask files(), which reads this pointer on each call, and pass their
// arguments on unchanged to the method of the same name. UseFiles sets it and puts it back.
// Because it starts as a constant null, files() already works while other globals are still being
// constructed.
std::atomic<FileSystem*> installed{nullptr};

}  // namespace

class SystemFiles final : public FileSystem {
public:
    int fileInfo(const std::string& path, bool followLinks, FileInfo* info) override { return os::fileInfo(path, followLinks, info); }
    int fileInfo(FILE* f, FileInfo* info) override { return os::fileInfo(f, info); }
    int fileInfo(int fd, FileInfo* info) override { return os::fileInfo(fd, info); }
    int descriptorOf(FILE* f) override { return os::descriptorOf(f); }
    int openForReading(const std::string& path, FILE** f) override { return os::openForReading(path, f); }
    int openForReading(const std::string& path, int* fd) override { return os::openForReading(path, fd); }
    int readFully(int fd, uint8_t* into, size_t n, size_t* got) override { return os::readFully(fd, into, n, got); }
    int seekTo(int fd, int64_t offset) override { return os::seekTo(fd, offset); }
    int createExclusive(const std::string& path, FILE** f) override { return os::createExclusive(path, f); }
    int createUnnamed(const std::string& dir, FILE** f) override { return os::createUnnamed(dir, f); }
    int createUnnamed(const std::string& dir, int* fd) override { return os::createUnnamed(dir, fd); }
    int writeFully(int fd, const uint8_t* data, size_t n) override { return os::writeFully(fd, data, n); }
    int truncate(int fd) override { return os::truncate(fd); }
    int openWorkFile(const std::string& path, FILE** f, bool* created) override { return os::openWorkFile(path, f, created); }
    int openSpecialForWriting(const std::string& path, bool fifo, FILE** f) override { return os::openSpecialForWriting(path, fifo, f); }
    int tryLock(FILE* f) override { return os::tryLock(f); }
    bool stillNames(const std::string& path, FILE* f) override { return os::stillNames(path, f); }
    bool stillNames(const std::string& path, int fd) override { return os::stillNames(path, fd); }
    int flushAndSync(FILE* f) override { return os::flushAndSync(f); }
    int flush(FILE* f) override { return os::flush(f); }
    int truncate(FILE* f) override { return os::truncate(f); }
    int syncVolume(int fd) override { return os::syncVolume(fd); }
    int syncVolumeOf(const std::string& dir) override { return os::syncVolumeOf(dir); }
    bool inMemory(int fd) override { return os::inMemory(fd); }
    int replace(const std::string& from, const std::string& to, Durable durable) override { return os::replace(from, to, durable); }
    int removeFile(const std::string& path) override { return os::removeFile(path); }
    int placeNew(const std::string& from, const std::string& to, Durable durable) override { return os::placeNew(from, to, durable); }
    int exchange(const std::string& a, const std::string& b, Durable durable) override { return os::exchange(a, b, durable); }
    int syncNames(const std::string& dir) override { return os::syncNames(dir); }
    int linkNew(FILE* f, const std::string& to, Durable durable) override { return os::linkNew(f, to, durable); }
    int linkNew(int fd, const std::string& to, Durable durable) override { return os::linkNew(fd, to, durable); }
    int park(FILE* f, int* fd) override { return os::park(f, fd); }
    int unpark(int fd, FILE** f) override { return os::unpark(fd, f); }
    void closeDescriptor(int fd) override { os::closeDescriptor(fd); }
    int syncFile(int fd) override { return os::syncFile(fd); }
    bool syncsWholeVolume(int fd) override { return os::syncsWholeVolume(fd); }
    int openFolder(const std::string& dir, int* fd) override { return os::openFolder(dir, fd); }
    int holdAgainstOthers(FILE* f, int* held) override { return os::holdAgainstOthers(f, held); }
    bool stillHeld(int held) override { return os::stillHeld(held); }
    int addName(const std::string& path, const std::string& to) override { return os::addName(path, to); }
    int copyMetadata(const std::string& model, FILE* f) override { return os::copyMetadata(model, f); }
    bool writable(const std::string& path, const FileInfo& info) override { return os::writable(path, info); }
    int resolveLinks(std::string& path, FileInfo* info, bool* exists) override { return os::resolveLinks(path, info, exists); }
    int makeFolders(const std::string& path) override { return os::makeFolders(path); }
    int holdFolder(const std::string& dir, const FileId& id, std::string* key) override { return os::holdFolder(dir, id, key); }
    void releaseFolder(const std::string& key) noexcept override { os::releaseFolder(key); }
    std::unique_ptr<FolderWalker> walkFolders() override { return os::walkFolders(); }
};

// The object is built on the first call, which the language makes safe when several threads arrive
// together, and the same one is returned from then on.
FileSystem& systemFiles() {
    static SystemFiles system;
    return system;
}

// Names and words are the same whatever file system is installed.
bool ownedAlone(const FileInfo& info, const FileInfo& model) {
    // Compares two descriptions the caller already has, so it goes straight to os whatever file
    // system is installed.
    return os::ownedAlone(info, model);
}

bool ownedByUser(const FileInfo& info) {
    return os::ownedByUser(info);
}

bool isSeparator(char c) {
    return os::isSeparator(c);
}

std::string folderOf(const std::string& path) {
    return os::folderOf(path);
}

std::string baseName(const std::string& path) {
    return os::baseName(path);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return os::joinPath(dir, name);
}

size_t longestPath() {
    return os::longestPath();
}

bool isDeviceName(const std::string& path) {
    return os::isDeviceName(path);
}

std::string errorText(int error) {
    return os::errorText(error);
}

std::string heldKeyOf(const std::string& dir) {
    return os::heldKeyOf(dir);
}

// Goes past the installed file system: a substitute's streams are still C library streams, so one
// implementation positions both kinds.
int seek(FILE* f, int64_t offset, int whence) {
    return os::seek(f, offset, whence);
}

int64_t tell(FILE* f) {
    return os::tell(f);
}

// The choice is made afresh on every call. A stream, descriptor or folder key obtained through one
// file system therefore has to be used and given up while that same one is installed.
FileSystem& files() {
    // Acquire pairs with the release in UseFiles: a thread that sees the new pointer also sees the
    // object behind it fully set up.
    FileSystem* fs = installed.load(std::memory_order_acquire);
    return fs != nullptr ? *fs : systemFiles();
}

// The exchange installs fs and fetches its predecessor in one step. Only the address is kept, so
// fs must outlive this object.
UseFiles::UseFiles(FileSystem& fs) : previous_(installed.exchange(&fs, std::memory_order_acq_rel)) {}

UseFiles::~UseFiles() {
    // Puts back what was there before, null included, which means the system's own again. Nested
    // uses must end in reverse order: with A installed and then B, ending B restores A, and ending
    // A restores null.
    installed.store(previous_, std::memory_order_release);
}

int fileInfo(const std::string& path, bool followLinks, FileInfo* info) {
    return files().fileInfo(path, followLinks, info);
}

int fileInfo(FILE* f, FileInfo* info) {
    return files().fileInfo(f, info);
}

int fileInfo(int fd, FileInfo* info) {
    return files().fileInfo(fd, info);
}

int descriptorOf(FILE* f) {
    return files().descriptorOf(f);
}

int openForReading(const std::string& path, FILE** f) {
    return files().openForReading(path, f);
}

int openForReading(const std::string& path, int* fd) {
    return files().openForReading(path, fd);
}

int readFully(int fd, uint8_t* into, size_t n, size_t* got) {
    return files().readFully(fd, into, n, got);
}

int seekTo(int fd, int64_t offset) {
    return files().seekTo(fd, offset);
}

int createExclusive(const std::string& path, FILE** f) {
    return files().createExclusive(path, f);
}

int createUnnamed(const std::string& dir, FILE** f) {
    return files().createUnnamed(dir, f);
}

int createUnnamed(const std::string& dir, int* fd) {
    return files().createUnnamed(dir, fd);
}

int writeFully(int fd, const uint8_t* data, size_t n) {
    return files().writeFully(fd, data, n);
}

int truncate(int fd) {
    return files().truncate(fd);
}

int openWorkFile(const std::string& path, FILE** f, bool* created) {
    return files().openWorkFile(path, f, created);
}

int openSpecialForWriting(const std::string& path, bool fifo, FILE** f) {
    return files().openSpecialForWriting(path, fifo, f);
}

int tryLock(FILE* f) {
    return files().tryLock(f);
}

bool stillNames(const std::string& path, FILE* f) {
    return files().stillNames(path, f);
}

bool stillNames(const std::string& path, int fd) {
    return files().stillNames(path, fd);
}

int flushAndSync(FILE* f) {
    return files().flushAndSync(f);
}

int flush(FILE* f) {
    return files().flush(f);
}

int truncate(FILE* f) {
    return files().truncate(f);
}

// SharedSync calls this with its lock released, and for different volumes possibly at the same
// time, so an installed file system must cope with concurrent calls.
int syncVolume(int fd) {
    return files().syncVolume(fd);
}

int syncVolumeOf(const std::string& dir) {
    return files().syncVolumeOf(dir);
}

bool inMemory(int fd) {
    return files().inMemory(fd);
}

// The default for durable belongs to the free function's declaration; the virtual method has none,
// so the value is always passed on explicitly.
int replace(const std::string& from, const std::string& to, Durable durable) {
    return files().replace(from, to, durable);
}

int removeFile(const std::string& path) {
    return files().removeFile(path);
}

int placeNew(const std::string& from, const std::string& to, Durable durable) {
    return files().placeNew(from, to, durable);
}

int linkNew(FILE* f, const std::string& to, Durable durable) {
    return files().linkNew(f, to, durable);
}

int linkNew(int fd, const std::string& to, Durable durable) {
    return files().linkNew(fd, to, durable);
}

int park(FILE* f, int* fd) {
    return files().park(f, fd);
}

int unpark(int fd, FILE** f) {
    return files().unpark(fd, f);
}

void closeDescriptor(int fd) {
    files().closeDescriptor(fd);
}

int syncFile(int fd) {
    return files().syncFile(fd);
}

bool syncsWholeVolume(int fd) {
    return files().syncsWholeVolume(fd);
}

// SyncWitness passes the descriptor from here to fileInfo, syncsWholeVolume, inMemory, syncVolume
// and closeDescriptor, so all of them must reach the file system that opened it.
int openFolder(const std::string& dir, int* fd) {
    return files().openFolder(dir, fd);
}

int holdAgainstOthers(FILE* f, int* held) {
    return files().holdAgainstOthers(f, held);
}

bool stillHeld(int held) {
    return files().stillHeld(held);
}

int addName(const std::string& path, const std::string& to) {
    return files().addName(path, to);
}

int exchange(const std::string& a, const std::string& b, Durable durable) {
    return files().exchange(a, b, durable);
}

int syncNames(const std::string& dir) {
    return files().syncNames(dir);
}

int copyMetadata(const std::string& model, FILE* f) {
    return files().copyMetadata(model, f);
}

bool writable(const std::string& path, const FileInfo& info) {
    return files().writable(path, info);
}

int resolveLinks(std::string& path, FileInfo* info, bool* exists) {
    return files().resolveLinks(path, info, exists);
}

int makeFolders(const std::string& path) {
    return files().makeFolders(path);
}

// Gives up the hold this object has, then takes over the other's without asking the file system,
// so the number of holds on the taken folder does not change.
FolderHold& FolderHold::operator=(FolderHold&& o) noexcept {
    // Without this check, assigning an object to itself would release its own hold.
    if (this != &o) {
        release();
        key_ = std::move(o.key_);
        // A moved-from string may keep its text; clearing it stops the other object's destructor
        // from releasing the hold that now belongs here.
        o.key_.clear();
    }
    return *this;
}

int FolderHold::hold(const std::string& dir, const FileId& id) {
    // The old hold goes first, even when the new one then fails. After an error the object holds
    // nothing, because key_ is empty here and holdFolder sets it only on success.
    release();
    return files().holdFolder(dir, id, &key_);
}

void FolderHold::release() noexcept {
    // An empty key stands for no hold, which covers default-made, moved-from and already released
    // objects.
    if (key_.empty())
        return;
    files().releaseFolder(key_);
    // Makes a second release do nothing, such as the destructor's after an explicit call, so each
    // hold is given up once.
    key_.clear();
}

FolderWalk::FolderWalk() = default;
FolderWalk::~FolderWalk() = default;

int FolderWalk::start(const std::string& path) {
    try {
        walker_ = files().walkFolders();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return walker_ == nullptr ? ENOMEM : walker_->start(path);
}

int FolderWalk::list(std::vector<FolderEntry>* entries) {
    entries->clear();
    return walker_ == nullptr ? ESTALE : walker_->list(entries);
}

int FolderWalk::lookAt(FolderEntry* entry) {
    if (entry->described)
        return 0;
    return walker_ == nullptr ? ESTALE : walker_->lookAt(entry);
}

int FolderWalk::enter(const std::string& name, FileInfo* info) {
    return walker_ == nullptr ? ESTALE : walker_->enter(name, info);
}

int FolderWalk::leave() {
    return walker_ == nullptr ? EINVAL : walker_->leave();
}

}  // namespace platform
