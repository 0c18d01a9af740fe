#include "convertstringtochar.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>
#include <cstring>
#include <new>

char* ConvertStringToChar(const std::wstring& Value)
{
    // Windows names files in UTF-16 and the layer takes UTF-8, which holds
    // every name that is valid UTF-16 exactly. The ANSI code page would
    // turn a name it lacks a letter of into some other file's name.
    int bytes = 0;
    if (!Value.empty() && Value.size() <= INT_MAX / 3) {
        bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Value.data(), static_cast<int>(Value.size()),
                                    nullptr, 0, nullptr, nullptr);
    }
    char* name = new (std::nothrow) char[static_cast<std::size_t>(bytes) + 1];
    if (name == nullptr)
        return nullptr;
    // No bytes counted: an empty text, or one with a lone surrogate.
    if (bytes > 0
        && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Value.data(), static_cast<int>(Value.size()), name,
                               bytes, nullptr, nullptr)
               != bytes)
        bytes = 0;
    name[bytes] = '\0';
    return name;
}
