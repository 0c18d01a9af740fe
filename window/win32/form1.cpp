#include "form1.h"

#include "convertstringtochar.h"
#include "form1_layout.h"

#include <Conversion.h>
#include <Guarded.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wincodec.h>

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace Quorvane {

namespace {

namespace L = layout;

std::wstring wide(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 1)
        return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &w[0], n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

std::wstring textOf(HWND control)
{
    const int n = GetWindowTextLengthW(control);
    if (n <= 0)
        return std::wstring();
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(control, &text[0], n + 1)));
    return text;
}

// Where the system has them (Windows 10 and later): the calls that take a
// window's own DPI, for windows on monitors of different DPI.
struct DpiCalls {
    UINT(WINAPI* dpiForWindow)(HWND) = nullptr;
    BOOL(WINAPI* parametersForDpi)(UINT, UINT, PVOID, UINT, UINT) = nullptr;
    BOOL(WINAPI* adjustForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;

    DpiCalls()
    {
        if (HMODULE user = GetModuleHandleW(L"user32.dll")) {
            load(dpiForWindow, user, "GetDpiForWindow");
            load(parametersForDpi, user, "SystemParametersInfoForDpi");
            load(adjustForDpi, user, "AdjustWindowRectExForDpi");
        }
    }

    template <typename F>
    static void load(F& f, HMODULE module, const char* name)
    {
        f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
};

const DpiCalls& dpiCalls()
{
    static const DpiCalls calls;
    return calls;
}

UINT systemDpi()
{
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The system's message font, the one dialogs use, for that DPI.
HFONT messageFont(UINT dpi)
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    bool scaled = false;
    if (dpiCalls().parametersForDpi)
        scaled = dpiCalls().parametersForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi) != 0;
    if (!scaled) {
        if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
            return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
        metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi),
                                                static_cast<int>(systemDpi()));
    }
    return CreateFontIndirectW(&metrics.lfMessageFont);
}

struct TextSize {
    int width = 0;
    int height = 0;
};

TextSize measure(HWND window, HFONT font, const std::wstring& text)
{
    TextSize size;
    HDC dc = GetDC(window);
    if (!dc)
        return size;
    HGDIOBJ old = SelectObject(dc, font);
    SIZE extent{};
    if (GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent))
        size.width = extent.cx;
    TEXTMETRICW metrics{};
    if (GetTextMetricsW(dc, &metrics))
        size.height = metrics.tmHeight;
    SelectObject(dc, old);
    ReleaseDC(window, dc);
    return size;
}

template <typename T>
struct ComRelease {
    void operator()(T* p) const { p->Release(); }
};
template <typename T>
using Com = std::unique_ptr<T, ComRelease<T>>;

// A picture of the program's resources, drawn to fill width x height as a
// stretched background does; nullptr where it cannot be had.
HBITMAP pictureOf(const char* key, int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    const std::wstring name = wide(key);
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, name.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    const DWORD size = found ? SizeofResource(module, found) : 0;
    if (!bytes || size == 0)
        return nullptr;

    IWICImagingFactory* rawFactory = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&rawFactory))))
        return nullptr;
    Com<IWICImagingFactory> factory(rawFactory);
    IWICStream* rawStream = nullptr;
    if (FAILED(factory->CreateStream(&rawStream)))
        return nullptr;
    Com<IWICStream> stream(rawStream);
    if (FAILED(stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), size)))
        return nullptr;
    IWICBitmapDecoder* rawDecoder = nullptr;
    if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, &rawDecoder)))
        return nullptr;
    Com<IWICBitmapDecoder> decoder(rawDecoder);
    IWICBitmapFrameDecode* rawFrame = nullptr;
    if (FAILED(decoder->GetFrame(0, &rawFrame)))
        return nullptr;
    Com<IWICBitmapFrameDecode> frame(rawFrame);
    IWICFormatConverter* rawConverter = nullptr;
    if (FAILED(factory->CreateFormatConverter(&rawConverter)))
        return nullptr;
    Com<IWICFormatConverter> converter(rawConverter);
    if (FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)))
        return nullptr;
    IWICBitmapScaler* rawScaler = nullptr;
    if (FAILED(factory->CreateBitmapScaler(&rawScaler)))
        return nullptr;
    Com<IWICBitmapScaler> scaler(rawScaler);
    if (FAILED(scaler->Initialize(converter.get(), static_cast<UINT>(width), static_cast<UINT>(height),
                                  WICBitmapInterpolationModeFant)))
        return nullptr;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    if (!bitmap)
        return nullptr;
    const UINT stride = static_cast<UINT>(width) * 4;
    if (FAILED(scaler->CopyPixels(nullptr, stride, stride * static_cast<UINT>(height), static_cast<BYTE*>(pixels)))) {
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

void replace(HBITMAP& kept, HBITMAP fresh)
{
    if (kept)
        DeleteObject(kept);
    kept = fresh;
}

void place(HWND control, const L::Place& p)
{
    SetWindowPos(control, nullptr, p.x, p.y, p.width, p.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

using FileName = std::unique_ptr<char[]>;

// The sentence for a name that goes no further than the window.
std::wstring refusal(const std::wstring& name, const char* why)
{
    return name + L": " + wide(why);
}

HWND control(HWND parent, const wchar_t* kind, DWORD style, DWORD extendedStyle, int id, const char* text)
{
    return CreateWindowExW(extendedStyle, kind, wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                           parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                           nullptr);
}

constexpr DWORD formStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
// A fixed dialog frame, with no icon in its title bar; Tab moves through
// the controls; files may be dropped anywhere on it.
constexpr DWORD formExtendedStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | WS_EX_ACCEPTFILES;

ATOM registerForm1(WNDPROC procedure)
{
    static const ATOM atom = [procedure] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = form1ClassName;
        // The program's icon, for the task bar and Alt+Tab.
        windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(1));
        windowClass.hIconSm = static_cast<HICON>(LoadImageW(windowClass.hInstance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                            GetSystemMetrics(SM_CXSMICON),
                                                            GetSystemMetrics(SM_CYSMICON), 0));
        return RegisterClassExW(&windowClass);
    }();
    return atom;
}

} // namespace

LRESULT CALLBACK Form1::windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* form = static_cast<Form1*>(create->lpCreateParams);
        form->window = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<Form1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!form)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        form->window = nullptr;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    return form->receive(message, wParam, lParam);
}

Form1::Form1()
{
    if (!registerForm1(windowProcedure))
        return;
    CreateWindowExW(formExtendedStyle, form1ClassName, wide(L::titleText).c_str(), formStyle, CW_USEDEFAULT,
                    CW_USEDEFAULT, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return;
    InitializeComponent();
    // A window short of a control would take names it cannot act on.
    for (HWND made : {textBoxOpen, button_Open, textBoxSave, buttonSelectSave, buttonWriteToRetron,
                      buttonReadFromRetron, labelOpen, labelSave}) {
        if (!made) {
            DestroyWindow(window);
            break;
        }
    }
}

Form1::~Form1()
{
    if (window)
        DestroyWindow(window);
    replace(openPicture, nullptr);
    replace(savePicture, nullptr);
    if (font)
        DeleteObject(font);
}

void Form1::InitializeComponent()
{
    // Made in the order the Tab key visits them.
    textBoxOpen = control(window, WC_EDITW, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, idTextBoxOpen,
                          L::textBoxOpen.text);
    button_Open = control(window, WC_BUTTONW, WS_TABSTOP | BS_OWNERDRAW, 0, idButtonOpen, L::button_Open.text);
    textBoxSave = control(window, WC_EDITW, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, idTextBoxSave,
                          L::textBoxSave.text);
    buttonSelectSave = control(window, WC_BUTTONW, WS_TABSTOP | BS_OWNERDRAW, 0, idButtonSelectSave,
                               L::buttonSelectSave.text);
    buttonWriteToRetron = control(window, WC_BUTTONW, WS_TABSTOP | BS_PUSHBUTTON, 0, idButtonWriteToRetron,
                                  L::buttonWriteToRetron.text);
    buttonReadFromRetron = control(window, WC_BUTTONW, WS_TABSTOP | BS_PUSHBUTTON, 0, idButtonReadFromRetron,
                                   L::buttonReadFromRetron.text);
    labelOpen = control(window, WC_STATICW, SS_LEFT | SS_NOPREFIX, 0, idLabelOpen, L::labelOpen.text);
    labelSave = control(window, WC_STATICW, SS_LEFT | SS_NOPREFIX, 0, idLabelSave, L::labelSave.text);

    // Paths up to the wide API's own limit.
    for (HWND field : {textBoxOpen, textBoxSave})
        SendMessageW(field, EM_SETLIMITTEXT, 32767, 0);

    // Drops from a program with fewer rights, such as the desktop when this
    // one was started as administrator.
    for (UINT message : {UINT(WM_DROPFILES), UINT(WM_COPYDATA), UINT(0x0049) /* WM_COPYGLOBALDATA */})
        ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr);

    layOut(dpiCalls().dpiForWindow ? dpiCalls().dpiForWindow(window) : systemDpi());
    lastFocus = textBoxOpen;

    wchar_t* home = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &home)) && home)
        pickerFolder = home;
    CoTaskMemFree(home);
}

void Form1::layOut(UINT newDpi)
{
    if (newDpi == 0)
        newDpi = 96;
    HFONT newFont = messageFont(newDpi);
    if (!newFont)
        return;
    const TextSize letters = measure(window, newFont, wide(L::measuredLetters));
    if (letters.width <= 0 || letters.height <= 0) {
        DeleteObject(newFont);
        return;
    }
    const L::FontScale scale(letters.width, letters.height);

    for (HWND child : {textBoxOpen, button_Open, textBoxSave, buttonSelectSave, buttonWriteToRetron,
                       buttonReadFromRetron, labelOpen, labelSave})
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(newFont), FALSE);
    if (font && font != newFont)
        DeleteObject(font);
    font = newFont;
    dpi = newDpi;

    place(textBoxOpen, scale.place(L::textBoxOpen.place));
    place(textBoxSave, scale.place(L::textBoxSave.place));
    const L::Place openPlace = scale.place(L::button_Open.place);
    const L::Place savePlace = scale.place(L::buttonSelectSave.place);
    place(button_Open, openPlace);
    place(buttonSelectSave, savePlace);
    replace(openPicture, pictureOf(L::openPictureKey, openPlace.width, openPlace.height));
    replace(savePicture, pictureOf(L::savePictureKey, savePlace.width, savePlace.height));

    // A label's size follows its text.
    for (const auto& [label, layout] : {std::pair{labelOpen, &L::labelOpen}, std::pair{labelSave, &L::labelSave}}) {
        const TextSize text = measure(window, font, wide(layout->text));
        L::Place p = scale.place(layout->place);
        p.width = text.width;
        p.height = text.height;
        place(label, p);
    }
    for (const auto& [button, layout, growLeft] :
         {std::tuple{buttonWriteToRetron, &L::buttonWriteToRetron, false},
          std::tuple{buttonReadFromRetron, &L::buttonReadFromRetron, true}}) {
        const TextSize text = measure(window, font, wide(layout->text));
        place(button, L::fitText(scale.place(layout->place), text.width, scale, growLeft));
    }

    RECT frame{0, 0, scale.width(L::clientWidth), scale.height(L::clientHeight)};
    if (dpiCalls().adjustForDpi)
        dpiCalls().adjustForDpi(&frame, formStyle, FALSE, formExtendedStyle, dpi);
    else
        AdjustWindowRectEx(&frame, formStyle, FALSE, formExtendedStyle);
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The frame as the system draws it may differ from the one worked out
    // (a caption of another DPI): the client area is what must be right.
    RECT client{};
    GetClientRect(window, &client);
    const int dx = scale.width(L::clientWidth) - client.right;
    const int dy = scale.height(L::clientHeight) - client.bottom;
    if (dx != 0 || dy != 0)
        SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + dx, frame.bottom - frame.top + dy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(window, nullptr, TRUE);
}

void Form1::setOldFileName(const std::wstring& name)
{
    SetWindowTextW(textBoxOpen, name.c_str());
}

bool Form1::dialogMessage(MSG* msg)
{
    return window && IsDialogMessageW(window, msg);
}

LRESULT Form1::receive(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED) {
            switch (LOWORD(wParam)) {
            case idButtonOpen:
                button_Open_Click();
                return 0;
            case idButtonSelectSave:
                buttonSelectSave_Click();
                return 0;
            case idButtonWriteToRetron:
                buttonWriteToRetron_Click();
                return 0;
            case idButtonReadFromRetron:
                buttonReadFromRetron_Click();
                return 0;
            default:
                break;
            }
        }
        break;
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (item->CtlType == ODT_BUTTON) {
            drawPicture(*item);
            return TRUE;
        }
        break;
    }
    case WM_DESTROY:
        // Closing the window ends the program.
        PostQuitMessage(0);
        return 0;
    case WM_DROPFILES:
        Form_DragDrop(reinterpret_cast<HDROP>(wParam));
        return 0;
    case WM_ACTIVATE:
        // As a dialog box does: the control that had the focus gets it back,
        // so that typing after a message box goes where it went before.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focused = GetFocus();
            if (focused && IsChild(window, focused))
                lastFocus = focused;
        } else if (!HIWORD(wParam)) {
            SetFocus(lastFocus ? lastFocus : textBoxOpen);
        }
        return 0;
    case WM_SETFOCUS:
        SetFocus(lastFocus ? lastFocus : textBoxOpen);
        return 0;
    case 0x02E0: {  // WM_DPICHANGED: moved to a monitor of another DPI
        layOut(LOWORD(wParam));
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void Form1::drawPicture(const DRAWITEMSTRUCT& item)
{
    HBITMAP picture = item.hwndItem == button_Open ? openPicture : savePicture;
    RECT r = item.rcItem;
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    FillRect(item.hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
    if (picture) {
        HDC source = CreateCompatibleDC(item.hDC);
        HGDIOBJ old = SelectObject(source, picture);
        // Pressed, the picture moves by a pixel, as a button's face does.
        const int shift = (item.itemState & ODS_SELECTED) ? 1 : 0;
        BitBlt(item.hDC, r.left + shift, r.top + shift, width - shift, height - shift, source, 0, 0, SRCCOPY);
        SelectObject(source, old);
        DeleteDC(source);
    }
    // A flat button: a one-pixel frame, and the focus drawn inside it.
    FrameRect(item.hDC, &r, GetSysColorBrush((item.itemState & ODS_SELECTED) ? COLOR_HIGHLIGHT : COLOR_WINDOWFRAME));
    if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
        InflateRect(&r, -2, -2);
        DrawFocusRect(item.hDC, &r);
    }
}

std::wstring Form1::pick(bool saving)
{
    IFileDialog* raw = nullptr;
    const HRESULT made = saving ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IFileDialog, reinterpret_cast<void**>(&raw))
                                : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IFileDialog, reinterpret_cast<void**>(&raw));
    if (FAILED(made) || !raw)
        return std::wstring();
    Com<IFileDialog> dialog(raw);

    const COMDLG_FILTERSPEC types[] = {
        {L"Saves (*.sav *.srm *.eep *.fla)", L"*.sav;*.srm;*.eep;*.fla"},
        {L"All files", L"*.*"},
    };
    dialog->SetFileTypes(2, types);
    // A new name is taken as typed: with "Saves" chosen, a picker may give
    // it the first of their extensions, and "NAME.srm.sav" is no one's save.
    dialog->SetFileTypeIndex(saving ? 2 : 1);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Only real files; a save picker asks before it names an existing one.
    options |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR | FOS_PATHMUSTEXIST;
    options |= saving ? FOS_OVERWRITEPROMPT : FOS_FILEMUSTEXIST;
    dialog->SetOptions(options);
    if (!pickerFolder.empty()) {
        IShellItem* folder = nullptr;
        if (SUCCEEDED(SHCreateItemFromParsingName(pickerFolder.c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
            dialog->SetFolder(folder);
            folder->Release();
        }
    }

    if (FAILED(dialog->Show(window)))
        return std::wstring();
    IShellItem* result = nullptr;
    if (FAILED(dialog->GetResult(&result)) || !result)
        return std::wstring();
    Com<IShellItem> chosen(result);
    wchar_t* path = nullptr;
    std::wstring name;
    if (SUCCEEDED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path)
        name = path;
    CoTaskMemFree(path);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        pickerFolder = name.substr(0, slash == 2 && name[1] == L':' ? 3 : slash);
    return name;
}

void Form1::button_Open_Click()
{
    quorvane::guarded([this] { tellOutOfMemory(); }, [&] {
        const std::wstring chosen = pick(false);
        if (!chosen.empty())
            SetWindowTextW(textBoxOpen, chosen.c_str());
    });
}

void Form1::buttonSelectSave_Click()
{
    quorvane::guarded([this] { tellOutOfMemory(); }, [&] {
        const std::wstring chosen = pick(true);
        if (!chosen.empty())
            SetWindowTextW(textBoxSave, chosen.c_str());
    });
}

// A failed conversion says what went wrong, in the sentence every front end
// uses; one that worked shows nothing. The names are declared before the
// conversion so that they outlive it.

void Form1::buttonWriteToRetron_Click()
{
    quorvane::guarded([this] { tellOutOfMemory(); }, [&] {
        const std::wstring oldName = textOf(textBoxOpen);
        if (oldName.empty())
            return;

        const FileName dataFilename(ConvertStringToChar(oldName));
        if (!dataFilename)
            return tell(refusal(oldName, quorvane::refusalOf(quorvane::Kind::noMemory).c_str()));
        if (dataFilename[0] == '\0')
            return tell(refusal(oldName, quorvane::refusalOf(quorvane::Kind::nameNotExact).c_str()));

        // Never wraps a container again, whatever the button is pressed for.
        quorvane::WriteOptions options;
        options.compress = true;
        tell(quorvane::writeInPlace(dataFilename.get(), options));
    });
}

void Form1::buttonReadFromRetron_Click()
{
    quorvane::guarded([this] { tellOutOfMemory(); }, [&] {
        const std::wstring oldName = textOf(textBoxOpen);
        if (oldName.empty())
            return;
        const std::wstring newName = textOf(textBoxSave);
        if (newName.empty())
            return;

        const FileName dataFilename(ConvertStringToChar(oldName));
        const FileName destFilename(ConvertStringToChar(newName));
        for (const auto& [converted, name] : {std::pair{dataFilename.get(), &oldName}, std::pair{destFilename.get(), &newName}}) {
            if (!converted)
                return tell(refusal(*name, quorvane::refusalOf(quorvane::Kind::noMemory).c_str()));
            if (converted[0] == '\0')
                return tell(refusal(*name, quorvane::refusalOf(quorvane::Kind::nameNotExact).c_str()));
        }

        tell(quorvane::readOut(dataFilename.get(), destFilename.get()));
    });
}

void Form1::tellOutOfMemory()
{
    tell(wide(quorvane::refusalOf(quorvane::Kind::noMemory).c_str()));
}

void Form1::tell(const quorvane::Outcome& outcome)
{
    if (outcome.ok())
        return;
    tell(wide(outcome.sentence.c_str()));
}

void Form1::tell(const std::wstring& sentence)
{
    // Return and Escape both close it: it only tells.
    MessageBoxW(window, sentence.c_str(), wide(L::titleText).c_str(), MB_OK | MB_ICONWARNING);
}

void Form1::Form_DragDrop(HDROP drop)
{
    // Whatever a drop carries, it must not take the window down; the first
    // entry is taken as it is, a folder's too.
    quorvane::guarded([] {}, [&] {
        if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) > 0) {
            const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
            if (length > 0) {
                std::wstring name(static_cast<size_t>(length) + 1, L'\0');
                name.resize(DragQueryFileW(drop, 0, &name[0], length + 1));
                if (!name.empty())
                    SetWindowTextW(textBoxOpen, name.c_str());
            }
        }
    });
    DragFinish(drop);
}

} // namespace Quorvane
