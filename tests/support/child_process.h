// Steps run in a forked child: one that blocks fails by the alarm instead of
// hanging the suite, and limits set there end with it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace quorvanetest {

// Runs body in a forked child and returns the status (0 to -155) it
// reported. A child killed by a signal (the alarm included, if something
// blocks) gives 1000 + signal; one that exits by itself (a sanitizer that
// stopped it) 3000 + its exit code. No codec status looks like either.
inline int32_t inChild(const std::function<int32_t()>& body, unsigned seconds = 60) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        const int32_t status = body();
        _exit(status <= 0 && status >= -155 ? 100 - status : 255);
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid)
        return 2000;
    if (WIFSIGNALED(wstatus))
        return 1000 + WTERMSIG(wstatus);
    const int code = WEXITSTATUS(wstatus);
    return code >= 100 ? 100 - code : 3000 + code;
}

// Leaves this process `headroom` bytes of address space beyond what it maps
// now; for a child, whose limits end with it.
inline bool limitAddressSpace(size_t headroom) {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return false;
    unsigned long pages = 0;
    const bool ok = std::fscanf(f, "%lu", &pages) == 1;
    std::fclose(f);
    if (!ok)
        return false;
    const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit lim{bytes, bytes};
    return setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace quorvanetest
