#include "Process.h"

#include "OwnedFile.h"
#include "Platform.h"

namespace quorvane {

void holdStandardDescriptors() {
    platform::holdStandardDescriptors();
}

void failWritesPastSizeLimit() {
    platform::failWritesPastSizeLimit();
}

void prepareProcess() {
    platform::prepareProcess();
}

std::vector<std::string> arguments(int argc, char** argv) {
    return platform::arguments(argc, argv);
}

size_t openFileLimit() {
    return platform::openFileLimit();
}

bool fileInMemory(const std::string& path) {
    FILE* f = nullptr;
    if (platform::openForReading(path, &f) != 0)
        return false;
    const OwnedFile closer(f);
    return platform::inMemory(fileno(f));
}

bool folderInMemory(const std::string& dir) {
    int fd = -1;
    if (platform::openFolder(dir, &fd) != 0)
        return false;
    const bool inMemory = platform::inMemory(fd);
    platform::closeDescriptor(fd);
    return inMemory;
}

bool isSeparator(char c) {
    return platform::isSeparator(c);
}

std::string folderOf(const std::string& path) {
    return platform::folderOf(path);
}

Terminal terminalOf(FILE* f) {
    const platform::Terminal t = platform::terminalOf(f);
    // Whatever is neither none nor plain counts as escapes.
    return t == platform::Terminal::none ? Terminal::none : t == platform::Terminal::plain ? Terminal::plain : Terminal::escapes;
}

void catchingInterrupts(void (*handler)(int), const std::function<void()>& work) {
    // Named so that it lives until `work` returns or throws; a temporary would be gone before
    // `work` began.
    platform::InterruptCatcher catcher(handler);
    work();
}

void endByInterrupt(int sig) {
    platform::endByInterrupt(sig);
}

}  // namespace quorvane
