// Shared by the tests that run on Windows (under wine here): a scoped folder
// that is also the current one, files by their UTF-8 names through the wide
// API, containers read back by zlib alone, and the command line run as a
// person's shell would run it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "test_data.h"
#include "zlib_reference.h"

namespace wintest {

namespace fs = std::filesystem;
using quorvanetest::Bytes;

inline std::wstring wide(const std::string& s) {
    if (s.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

inline std::string utf8(const std::wstring& w) {
    if (w.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// A UTF-8 name as a path, never through the ANSI code page.
inline fs::path pathOf(const std::string& name) {
    return fs::path(wide(name));
}

inline bool present(const std::string& name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(pathOf(name), ec));
}

inline Bytes readBytes(const std::string& name) {
    std::ifstream in(pathOf(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& name, const Bytes& data) {
    std::ofstream out(pathOf(name), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot create " << name;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << name;
}

inline void setReadOnly(const std::string& name) {
    ASSERT_TRUE(SetFileAttributesW(wide(name).c_str(), FILE_ATTRIBUTE_READONLY)) << name;
}

inline std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pathOf(dir)))
        names.push_back(utf8(e.path().filename().wstring()));
    std::sort(names.begin(), names.end());
    return names;
}

using quorvanetest::compressedOf;
using quorvanetest::zCompress;

// A scoped folder, current for the length of the test, and gone after.
class WinTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path base = fs::temp_directory_path();
        for (unsigned n = GetCurrentProcessId() * 1000u + (counter_++ % 1000u);; ++n) {
            const fs::path candidate = base / (L"quorvane-win-" + std::to_wstring(n));
            if (CreateDirectoryW(candidate.c_str(), nullptr)) {
                dir_ = candidate;
                break;
            }
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        }
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        // The "\\?\" form reaches paths past MAX_PATH too.
        const std::wstring whole = L"\\\\?\\" + dir_.wstring();
        removeBelow(whole);
        RemoveDirectoryW(whole.c_str());
    }
    std::string dir() const { return utf8(dir_.wstring()); }

    // Empties the folder between the rows of a table.
    void clearDir() { removeBelow(L"\\\\?\\" + dir_.wstring()); }

    // By the wide API in the "\\?\" form, which reaches past MAX_PATH;
    // read-only files made writable first, or they would stay.
    static void removeBelow(const std::wstring& folder) {
        WIN32_FIND_DATAW found;
        const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE)
            return;
        std::vector<std::pair<std::wstring, bool>> entries;
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                entries.emplace_back(folder + L"\\" + name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
        } while (FindNextFileW(find, &found));
        FindClose(find);
        for (const auto& e : entries) {
            SetFileAttributesW(e.first.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (e.second) {
                removeBelow(e.first);
                RemoveDirectoryW(e.first.c_str());
            } else {
                DeleteFileW(e.first.c_str());
            }
        }
    }

    fs::path dir_;
    fs::path old_;
    static inline unsigned counter_ = 0;
};

// ---- the command line ---------------------------------------------------------

struct CliRun {
    DWORD status = 9999;
    std::string out;
    std::string err;
};

// Quoted as the C runtime splits a command line back into arguments.
inline std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, L'\\');
    return q + L"\"";
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program QUORVANE_CLI names, as a full path while the current folder
// is still the one it was named from, before any test moves away.
inline const std::wstring kCli = [] {
    const char* exe = std::getenv("QUORVANE_CLI");
    if (exe == nullptr)
        return std::wstring();
    wchar_t full[4096];
    const DWORD n = GetFullPathNameW(wide(exe).c_str(), 4096, full, nullptr);
    return n > 0 && n < 4096 ? std::wstring(full, n) : wide(exe);
}();

// Runs that program with these UTF-8 arguments, its output and errors
// caught in files, in the current folder.
inline CliRun runCli(const std::vector<std::string>& args, const std::string& input = std::string()) {
    CliRun r;
    if (kCli.empty()) {
        ADD_FAILURE() << "QUORVANE_CLI names no program";
        return r;
    }
    const std::string exe = utf8(kCli);
    std::wstring line = quoted(kCli);
    for (const std::string& a : args)
        line += L" " + quoted(wide(a));

    const fs::path scratch = fs::temp_directory_path() / (L"quorvane-run-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(scratch);
    const fs::path outName = scratch / L"out", errName = scratch / L"err", inName = scratch / L"in";
    {
        std::ofstream in(inName, std::ios::binary | std::ios::trunc);
        in << input;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const fs::path& p, DWORD access, DWORD disposition) {
        return CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = open(outName, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open(errName, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE in = open(inName, GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // wine now and then refuses a start with an internal error (1359) that
    // the next try does not meet.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0)
            Sleep(200);
        started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    }
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    if (!started) {
        ADD_FAILURE() << "cannot start " << exe << " (error " << GetLastError() << ")";
        return r;
    }
    if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 9998);
        ADD_FAILURE() << "quorvane-cli did not end within two minutes";
    }
    GetExitCodeProcess(pi.hProcess, &r.status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    r.out = slurp(outName);
    r.err = slurp(errName);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return r;
}

}  // namespace wintest
