// Reads the window "Retron 5 Quorvane" and its message boxes from inside
// wine, as assistive software would: by window text, not by pixels. Prints
// UTF-8 lines; exit 1 when what was asked for is not there.
//
//   probe controls   one line per control: id, class, screen rectangle, text
//   probe box        the open message box: its rectangle, then its text
//   probe focus      the id of the control that has the keyboard focus
//   probe window     the window's screen rectangle and its client area's
//   probe close      asks the window to close, as its close box does

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "form1.h"

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& w)
{
    if (w.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// By WM_GETTEXT, as another process must ask an edit control.
std::wstring textOf(HWND window)
{
    const LRESULT n = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    const LRESULT got = SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(&text[0]));
    text.resize(static_cast<size_t>(got));
    return text;
}

void print(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

std::string rectOf(HWND window)
{
    RECT r;
    GetWindowRect(window, &r);
    return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + " " +
           std::to_string(r.bottom - r.top);
}

BOOL CALLBACK printControl(HWND control, LPARAM)
{
    wchar_t kind[64] = {};
    GetClassNameW(control, kind, 64);
    print(std::to_string(GetDlgCtrlID(control)) + " " + utf8(kind) + " " + rectOf(control) + " " + utf8(textOf(control)));
    return TRUE;
}

// A message box is a dialog owned by the window, with the window's title.
HWND findBox(HWND form)
{
    HWND box = nullptr;
    while ((box = FindWindowExW(nullptr, box, L"#32770", L"Retron 5 Quorvane")) != nullptr) {
        if (GetWindow(box, GW_OWNER) == form && IsWindowVisible(box))
            return box;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    HWND form = FindWindowW(Quorvane::form1ClassName, L"Retron 5 Quorvane");
    if (!form) {
        std::fputs("probe: no window \"Retron 5 Quorvane\"\n", stderr);
        return 1;
    }
    if (what == "controls") {
        EnumChildWindows(form, printControl, 0);
    } else if (what == "window") {
        RECT client{};
        GetClientRect(form, &client);
        POINT origin{0, 0};
        ClientToScreen(form, &origin);
        print(rectOf(form) + " " + std::to_string(origin.x) + " " + std::to_string(origin.y) + " " +
              std::to_string(client.right) + " " + std::to_string(client.bottom));
    } else if (what == "box") {
        HWND box = findBox(form);
        if (!box)
            return 1;
        print(rectOf(box));
        print(utf8(textOf(GetDlgItem(box, 0xFFFF))));
    } else if (what == "focus") {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &info) || !info.hwndFocus)
            return 1;
        print(std::to_string(info.hwndFocus == form ? 0 : GetDlgCtrlID(info.hwndFocus)));
    } else if (what == "close") {
        PostMessageW(form, WM_CLOSE, 0, 0);
    } else {
        std::fputs("probe: controls, window, box, focus or close\n", stderr);
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
