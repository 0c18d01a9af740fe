// The system's own file operations, defined in the one implementation file
// of this system; Platform.cpp makes them the default file system. Only the
// platform's files include this.
#pragma once

#include "Platform.h"

namespace platform {
namespace os {

int fileInfo(const std::string& path, bool followLinks, FileInfo* info);
int fileInfo(FILE* f, FileInfo* info);
int fileInfo(int fd, FileInfo* info);
int descriptorOf(FILE* f);
int openForReading(const std::string& path, FILE** f);
int openForReading(const std::string& path, int* fd);
int readFully(int fd, uint8_t* into, size_t n, size_t* got);
int seekTo(int fd, int64_t offset);
int createExclusive(const std::string& path, FILE** f);
int createUnnamed(const std::string& dir, FILE** f);
int createUnnamed(const std::string& dir, int* fd);
int writeFully(int fd, const uint8_t* data, size_t n);
int truncate(int fd);
int openWorkFile(const std::string& path, FILE** f, bool* created);
int openSpecialForWriting(const std::string& path, bool fifo, FILE** f);
int tryLock(FILE* f);
bool stillNames(const std::string& path, FILE* f);
bool stillNames(const std::string& path, int fd);
int flushAndSync(FILE* f);
int flush(FILE* f);
int truncate(FILE* f);
int syncVolume(int fd);
int syncVolumeOf(const std::string& dir);
bool inMemory(int fd);
int replace(const std::string& from, const std::string& to, Durable durable);
int removeFile(const std::string& path);
int placeNew(const std::string& from, const std::string& to, Durable durable);
int exchange(const std::string& a, const std::string& b, Durable durable);
int syncNames(const std::string& dir);
int linkNew(FILE* f, const std::string& to, Durable durable);
int linkNew(int fd, const std::string& to, Durable durable);
int park(FILE* f, int* fd);
int unpark(int fd, FILE** f);
void closeDescriptor(int fd);
int syncFile(int fd);
bool syncsWholeVolume(int fd);
int openFolder(const std::string& dir, int* fd);
int holdAgainstOthers(FILE* f, int* held);
bool stillHeld(int held);
int addName(const std::string& path, const std::string& to);
int copyMetadata(const std::string& model, FILE* f);
bool writable(const std::string& path, const FileInfo& info);
int resolveLinks(std::string& path, FileInfo* info, bool* exists);
int makeFolders(const std::string& path);
int holdFolder(const std::string& dir, const FileId& id, std::string* key);
void releaseFolder(const std::string& key) noexcept;
std::unique_ptr<FolderWalker> walkFolders();

bool ownedAlone(const FileInfo& info, const FileInfo& model);
bool ownedByUser(const FileInfo& info);
bool isSeparator(char c);
std::string folderOf(const std::string& path);
std::string baseName(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);
size_t longestPath();
bool isDeviceName(const std::string& path);
std::string errorText(int error);
std::string heldKeyOf(const std::string& dir);
int seek(FILE* f, int64_t offset, int whence);
int64_t tell(FILE* f);

}  // namespace os
}  // namespace platform
