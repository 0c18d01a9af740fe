// Preloaded into the fault child (LD_PRELOAD): stands between the codec and
// the C library's file functions, counts each call the codec makes, writes
// one trace line per call, and at the chosen call either kills the process
// or makes that call fail.
//
// Nothing happens until the child calls quorvaneFaultArm(), so the start-up
// of the process is neither counted nor disturbed. Settings, read when armed:
//   QUORVANE_FAULT_AT     the call to act at, counted from 1 (0: none)
//   QUORVANE_FAULT_MODE   kill   SIGKILL before the call runs
//                         eio    the call fails with EIO without running
//                         short  reads and writes do half their work and
//                                report a short count (ENOSPC); other calls
//                                fail with ENOSPC
//   QUORVANE_FAULT_TRACE  file the trace lines are appended to
// Trace line: number, function, its arguments, the result, then "ok" or
// "fault", separated by tabs. Streams are shown by their descriptor.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

enum class Mode { none, kill, eio, shortened, delay };

struct Control {
    bool armed = false;
    long calls = 0;
    long at = 0;
    Mode mode = Mode::none;
    long delayMs = 1000;
    int trace = -1;
};
Control g;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The trace's own lines go past the wrapper of write below.
ssize_t rawWrite(int fd, const void* data, size_t n) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return real(fd, data, n);
}

void put(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = rawWrite(fd, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// What the wrapper is to do with the call it is in.
struct Step {
    long number = 0;  // 0 when not armed: the call passes untouched
    bool fail = false;
};

Step enter(const char* function) {
    Step s;
    if (!g.armed)
        return s;
    s.number = ++g.calls;
    if (s.number != g.at || g.mode == Mode::none)
        return s;
    if (g.mode == Mode::kill) {
        if (g.trace >= 0) {
            char line[128];
            const int n = snprintf(line, sizeof line, "%ld\t%s\tkill\n", s.number, function);
            if (n > 0)
                put(g.trace, line, static_cast<size_t>(n));
        }
        kill(getpid(), SIGKILL);
    }
    if (g.mode == Mode::delay) {
        if (g.trace >= 0) {
            char line[128];
            const int n = snprintf(line, sizeof line, "%ld\t%s\tdelay\n", s.number, function);
            if (n > 0)
                put(g.trace, line, static_cast<size_t>(n));
        }
        // Signals (a lease given up, say) do not shorten it.
        timespec left{g.delayMs / 1000, (g.delayMs % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return s;
    }
    s.fail = true;
    return s;
}

int faultErrno() {
    return g.mode == Mode::eio ? EIO : ENOSPC;
}

void note(const Step& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(const Step& s, const char* format, ...) {
    if (s.number == 0 || g.trace < 0)
        return;
    const int saved = errno;
    char line[9000];
    int n = snprintf(line, sizeof line, "%ld\t", s.number);
    va_list args;
    va_start(args, format);
    n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
    va_end(args);
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "\t%s\n", s.fail ? "fault" : "ok");
    if (n > static_cast<int>(sizeof line) - 1)
        n = static_cast<int>(sizeof line) - 1;
    put(g.trace, line, static_cast<size_t>(n));
    errno = saved;
}

int fdOf(FILE* s) {
    return s == nullptr ? -1 : fileno(s);
}

FILE* openStream(FILE* (*real)(const char*, const char*), const char* name, const char* path,
                 const char* mode) {
    const Step s = enter(name);
    FILE* r = nullptr;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(path, mode);
    note(s, "%s\t%s\t%s\t%d", name, path, mode, fdOf(r));
    return r;
}

int openFd(int (*real)(const char*, int, ...), const char* name, const char* path, int flags,
           mode_t mode) {
    const Step s = enter(name);
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(path, flags, mode);
    note(s, "%s\t%s\t%#x\t%d", name, path, static_cast<unsigned>(flags), r);
    return r;
}

int seekStream(int (*real)(FILE*, off_t, int), const char* name, FILE* stream, off_t offset,
               int whence) {
    const Step s = enter(name);
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(stream, offset, whence);
    note(s, "%s\t%d\t%lld\t%d\t%d", name, fdOf(stream), static_cast<long long>(offset), whence, r);
    return r;
}

off_t tellStream(off_t (*real)(FILE*), const char* name, FILE* stream) {
    const Step s = enter(name);
    off_t r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(stream);
    note(s, "%s\t%d\t%lld", name, fdOf(stream), static_cast<long long>(r));
    return r;
}

// A name relative to an open folder, traced as the path it stands for, so
// that a trace reads alike whichever way the name was opened.
const char* pathIn(int dir, const char* name, char* buffer, size_t size) {
    if (dir == AT_FDCWD || name[0] == '/')
        return name;
    char entry[64];
    snprintf(entry, sizeof entry, "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(entry, buffer, size - 1);
    if (n <= 0)
        return name;
    buffer[n] = '\0';
    if (strcmp(name, ".") != 0) {
        strncat(buffer, "/", size - strlen(buffer) - 1);
        strncat(buffer, name, size - strlen(buffer) - 1);
    }
    return buffer;
}

int openFdAt(int (*real)(int, const char*, int, ...), int dir, const char* path, int flags, mode_t mode) {
    const Step s = enter("open");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(dir, path, flags, mode);
    const int saved = errno;
    char shown[4096];
    note(s, "%s\t%s\t%#x\t%d", "open", pathIn(dir, path, shown, sizeof shown), static_cast<unsigned>(flags), r);
    errno = saved;
    return r;
}

}  // namespace

extern "C" {

int quorvaneFaultArm(void) {
    const char* at = getenv("QUORVANE_FAULT_AT");
    const char* mode = getenv("QUORVANE_FAULT_MODE");
    const char* trace = getenv("QUORVANE_FAULT_TRACE");
    g.at = at != nullptr ? strtol(at, nullptr, 10) : 0;
    g.mode = Mode::none;
    if (mode != nullptr && strcmp(mode, "kill") == 0)
        g.mode = Mode::kill;
    else if (mode != nullptr && strcmp(mode, "eio") == 0)
        g.mode = Mode::eio;
    else if (mode != nullptr && strcmp(mode, "short") == 0)
        g.mode = Mode::shortened;
    else if (mode != nullptr && strcmp(mode, "delay") == 0)
        g.mode = Mode::delay;
    const char* delay = getenv("QUORVANE_FAULT_DELAY_MS");
    g.delayMs = delay != nullptr ? strtol(delay, nullptr, 10) : 1000;
    if (trace != nullptr && *trace != '\0') {
        static auto realOpen = next<int (*)(const char*, int, ...)>("open");
        g.trace = realOpen(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (g.trace < 0)
            return -1;
    }
    g.calls = 0;
    g.armed = true;
    return 0;
}

long quorvaneFaultDisarm(void) {
    g.armed = false;
    if (g.trace >= 0) {
        static auto realClose = next<int (*)(int)>("close");
        realClose(g.trace);
        g.trace = -1;
    }
    return g.calls;
}

FILE* fopen(const char* path, const char* mode) {
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return openStream(real, "fopen", path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return openStream(real, "fopen", path, mode);
}

size_t fread(void* data, size_t size, size_t count, FILE* stream) {
    static auto real = next<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
    const Step s = enter("fread");
    size_t r = 0;
    if (!s.fail) {
        r = real(data, size, count, stream);
    } else if (g.mode == Mode::shortened) {
        // Half the bytes arrive, then the device gives up.
        if (count > 1)
            r = real(data, size, count / 2, stream);
        else if (count == 1 && size > 1)
            real(data, 1, size / 2, stream);
        errno = EIO;
    } else {
        errno = EIO;
    }
    note(s, "fread\t%d\t%zu\t%zu\t%zu", fdOf(stream), size, count, r);
    return r;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    static auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    const Step s = enter("fwrite");
    size_t r = 0;
    if (!s.fail) {
        r = real(data, size, count, stream);
    } else {
        // A full disk takes part of a write before it refuses the rest.
        if (g.mode == Mode::shortened) {
            if (count > 1)
                r = real(data, size, count / 2, stream);
            else if (count == 1 && size > 1)
                real(data, 1, size / 2, stream);
        }
        errno = faultErrno();
    }
    note(s, "fwrite\t%d\t%zu\t%zu\t%zu", fdOf(stream), size, count, r);
    return r;
}

// The layer writes and reads some files by their bare descriptors.
ssize_t write(int fd, const void* data, size_t n) {
    const Step s = enter("write");
    ssize_t r = -1;
    if (!s.fail) {
        r = rawWrite(fd, data, n);
    } else {
        // A full disk takes part of a write before it refuses the rest.
        if (g.mode == Mode::shortened && n > 1)
            rawWrite(fd, data, n / 2);
        errno = faultErrno();
    }
    note(s, "write\t%d\t%zu\t%zd", fd, n, r);
    return r;
}

ssize_t read(int fd, void* data, size_t n) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    const Step s = enter("read");
    ssize_t r = -1;
    if (!s.fail) {
        r = real(fd, data, n);
    } else {
        // Half the bytes arrive, then the device gives up.
        if (g.mode == Mode::shortened && n > 1)
            real(fd, data, n / 2);
        errno = EIO;
    }
    note(s, "read\t%d\t%zu\t%zd", fd, n, r);
    return r;
}

int fflush(FILE* stream) {
    static auto real = next<int (*)(FILE*)>("fflush");
    const Step s = enter("fflush");
    int r = EOF;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(stream);
    note(s, "fflush\t%d\t%d", fdOf(stream), r);
    return r;
}

// A failing close still closes, as the C library's does.
int fclose(FILE* stream) {
    static auto real = next<int (*)(FILE*)>("fclose");
    const Step s = enter("fclose");
    const int fd = fdOf(stream);
    int r = real(stream);
    if (s.fail) {
        r = EOF;
        errno = faultErrno();
    }
    note(s, "fclose\t%d\t%d", fd, r);
    return r;
}

int fseeko(FILE* stream, off_t offset, int whence) {
    static auto real = next<int (*)(FILE*, off_t, int)>("fseeko");
    return seekStream(real, "fseeko", stream, offset, whence);
}

int fseeko64(FILE* stream, off_t offset, int whence) {
    static auto real = next<int (*)(FILE*, off_t, int)>("fseeko64");
    return seekStream(real, "fseeko", stream, offset, whence);
}

off_t ftello(FILE* stream) {
    static auto real = next<off_t (*)(FILE*)>("ftello");
    return tellStream(real, "ftello", stream);
}

off_t ftello64(FILE* stream) {
    static auto real = next<off_t (*)(FILE*)>("ftello64");
    return tellStream(real, "ftello", stream);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    const Step s = enter("fsync");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(fd);
    note(s, "fsync\t%d\t%d", fd, r);
    return r;
}

// One sync for a whole file system: what a batch makes its files durable with.
int syncfs(int fd) noexcept {
    static auto real = next<int (*)(int)>("syncfs");
    const Step s = enter("syncfs");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(fd);
    note(s, "syncfs\t%d\t%d", fd, r);
    return r;
}

int remove(const char* path) noexcept {
    static auto real = next<int (*)(const char*)>("remove");
    const Step s = enter("remove");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(path);
    note(s, "remove\t%s\t%d", path, r);
    return r;
}

int rename(const char* from, const char* to) noexcept {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    const Step s = enter("rename");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(from, to);
    note(s, "rename\t%s\t%s\t%d", from, to, r);
    return r;
}

// A rename that must not replace anything; traced as a rename, the name of
// what it does to the files.
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    const Step s = enter("rename");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(fromDir, from, toDir, to, flags);
    const int saved = errno;
    char a[4096], b[4096];
#ifdef RENAME_EXCHANGE
    if ((flags & RENAME_EXCHANGE) != 0) {
        note(s, "exchange\t%s\t%s\t%d", pathIn(fromDir, from, a, sizeof a), pathIn(toDir, to, b, sizeof b), r);
        errno = saved;
        return r;
    }
#endif
    note(s, "rename\t%s\t%s\t%d", pathIn(fromDir, from, a, sizeof a), pathIn(toDir, to, b, sizeof b), r);
    errno = saved;
    return r;
}

// Only the duplication of a descriptor is traced: a file waiting for a sync
// may be kept by a copy of its descriptor alone.
int fcntl(int fd, int cmd, ...) {
    static auto real = next<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC)
        return real(fd, cmd, arg);
    const Step s = enter("dup");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(fd, cmd, arg);
    note(s, "dup\t%d\t%d", fd, r);
    return r;
}

// Names a file, here one made without a name: traced as a link.
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    const Step s = enter("link");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(fromDir, from, toDir, to, flags);
    const int saved = errno;
    char a[4096], b[4096];
    note(s, "link\t%s\t%s\t%d", pathIn(fromDir, from, a, sizeof a), pathIn(toDir, to, b, sizeof b), r);
    errno = saved;
    return r;
}

int open(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return openFd(real, "open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return openFd(real, "open", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return openFdAt(real, dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return openFdAt(real, dir, path, flags, mode);
}

// Traced as rename and remove, what they do to the files.
int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const Step s = enter("rename");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(fromDir, from, toDir, to);
    const int saved = errno;
    char a[4096], b[4096];
    note(s, "rename\t%s\t%s\t%d", pathIn(fromDir, from, a, sizeof a), pathIn(toDir, to, b, sizeof b), r);
    errno = saved;
    return r;
}

int unlinkat(int dir, const char* path, int flags) noexcept {
    static auto real = next<int (*)(int, const char*, int)>("unlinkat");
    const Step s = enter("remove");
    int r = -1;
    if (s.fail)
        errno = faultErrno();
    else
        r = real(dir, path, flags);
    const int saved = errno;
    char shown[4096];
    note(s, "remove\t%s\t%d", pathIn(dir, path, shown, sizeof shown), r);
    errno = saved;
    return r;
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    const Step s = enter("close");
    int r = real(fd);
    if (s.fail) {
        r = -1;
        errno = faultErrno();
    }
    note(s, "close\t%d\t%d", fd, r);
    return r;
}

}  // extern "C"
