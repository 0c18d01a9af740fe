// Running one codec operation in the fault child under the shim, and
// reading back the trace of its file-system calls.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fault_scenarios.h"

extern char** environ;

namespace faulttest {

// ---- the child ----------------------------------------------------------------------

struct ChildEnd {
    bool killed = false;  // by SIGKILL
    int signal = 0;       // any other signal
    int exitCode = -1;
};

// args: what follows the child's name ("write" TARGET SOURCE 0|1, or
// "export" CONTAINER DEST); mode "none" only counts and traces. Started, not
// waited for; `extra` are more settings of the shim's ("NAME=VALUE").
inline pid_t startChild(std::vector<std::string> args, long at, const char* mode, const std::string& trace,
                        const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), QUORVANE_FAULT_CHILD);

    std::vector<std::string> env;
    std::string asan = "verify_asan_link_order=0";
    std::string preload = QUORVANE_FAULT_SHIM;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        if (var.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = var.substr(13) + ":" + asan;
        else if (var.rfind("LD_PRELOAD=", 0) == 0)
            preload += ":" + var.substr(11);
        else if (var.rfind("QUORVANE_FAULT_", 0) != 0)
            env.push_back(var);
    }
    // Under AddressSanitizer the shim comes ahead of its runtime; that is wanted.
    env.push_back("ASAN_OPTIONS=" + asan);
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("QUORVANE_FAULT_AT=" + std::to_string(at));
    env.push_back(std::string("QUORVANE_FAULT_MODE=") + mode);
    env.push_back("QUORVANE_FAULT_TRACE=" + trace);
    env.insert(env.end(), extra.begin(), extra.end());

    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

inline ChildEnd waitChild(pid_t pid) {
    ChildEnd end;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return end;
    if (WIFSIGNALED(status)) {
        end.killed = WTERMSIG(status) == SIGKILL;
        end.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        end.exitCode = WEXITSTATUS(status);
    }
    return end;
}

inline ChildEnd runChild(std::vector<std::string> args, long at, const char* mode, const std::string& trace) {
    return waitChild(startChild(std::move(args), at, mode, trace));
}

// ---- the trace ----------------------------------------------------------------------

struct Call {
    long number = 0;
    std::string function;
    std::vector<std::string> args;  // the result is the last one
    bool fault = false;
    bool kill = false;
    const std::string& arg(size_t i) const {
        static const std::string none;
        return i < args.size() ? args[i] : none;
    }
    const std::string& result() const { return args.empty() ? arg(0) : args.back(); }
};

inline std::vector<Call> readTrace(const std::string& path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            fields.push_back(field);
        if (fields.size() < 3)
            continue;
        Call c;
        c.number = std::stol(fields[0]);
        c.function = fields[1];
        if (fields.back() == "delay")
            continue;  // the call's own line follows when it has run
        if (fields.back() == "kill") {
            c.kill = true;
        } else {
            c.fault = fields.back() == "fault";
            c.args.assign(fields.begin() + 2, fields.end() - 1);
        }
        calls.push_back(c);
    }
    return calls;
}

inline std::string directoryOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

}  // namespace faulttest
