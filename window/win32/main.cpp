#include "form1.h"
#include "form1_layout.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

namespace {

const wchar_t* const usage = L"Usage: quorvane [FILE]\n"
                             L"Opens the window \"Retron 5 Quorvane\", with FILE in \"Old file name\".\n"
                             L"See README.txt, and quorvane-cli for the command line.";

// A program without a console says what it has to say in a box.
int say(const std::wstring& text, int exitCode)
{
    const UINT icon = exitCode == 0 ? UINT{MB_ICONINFORMATION} : UINT{MB_ICONWARNING};
    MessageBoxW(nullptr, text.c_str(), L"Retron 5 Quorvane", MB_OK | icon);
    return exitCode;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand)
{
    // A DLL is never looked for in the current folder, where a save may lie.
    SetDllDirectoryW(L"");

    // quorvane [--] [FILE]; Explorer passes the file it was asked to open.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const wchar_t* file = nullptr;
    bool options = true;
    for (int i = 1; argv && i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (options && arg == L"--") {
            options = false;
        } else if (options && (arg == L"--help" || arg == L"-h" || arg == L"/?")) {
            return say(usage, 0);
        } else if (options && arg == L"--version") {
            return say(L"quorvane " QUORVANE_VERSION_W, 0);
        } else if (options && arg.size() > 1 && arg[0] == L'-') {
            return say(L"quorvane: unknown option " + arg + L"\n" + usage, 2);
        } else if (!file) {
            file = argv[i];
        }
    }

    // One thread does all the window's work, in a single-threaded apartment,
    // as the pickers want.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    {
        Quorvane::Form1 form;
        if (!form.handle()) {
            // The half-made window's end asked the loop to quit; the box must not take that.
            MSG quit;
            PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
            LocalFree(argv);
            return say(L"quorvane: the window could not be made", 1);
        }
        if (file)
            form.setOldFileName(file);
        LocalFree(argv);
        ShowWindow(form.handle(), showCommand);
        UpdateWindow(form.handle());

        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (form.dialogMessage(&msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (SUCCEEDED(com))
        CoUninitialize();
    return 0;
}
