// The Win32 window driven in process, as Windows would drive it: clicks by
// BM_CLICK, drops by a posted WM_DROPFILES, a move to a monitor of another
// DPI by WM_DPICHANGED. Message boxes are caught as they open, read and
// closed by a hook on this thread.

#include "windows_test_support.h"

#include "convertstringtochar.h"
#include "form1.h"
#include "form1_layout.h"

#include <Conversion.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <memory>

namespace {

using namespace wintest;
namespace L = Quorvane::layout;
using Quorvane::Form1;

// Runs what the thread's queue holds, as a message loop would.
void pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

std::wstring textOf(HWND control)
{
    wchar_t text[40000];
    const int n = GetWindowTextW(control, text, static_cast<int>(std::size(text)));
    return std::wstring(text, static_cast<size_t>(n));
}

// Every message box that opens on this thread while one lives: its title and
// text, and closed at once as Return would close it.
class Boxes
{
public:
    struct Box {
        std::wstring title;
        std::wstring text;
    };

    Boxes()
    {
        current = this;
        hook = SetWindowsHookExW(WH_CBT, &Boxes::cbt, nullptr, GetCurrentThreadId());
    }
    ~Boxes()
    {
        UnhookWindowsHookEx(hook);
        current = nullptr;
    }
    Boxes(const Boxes&) = delete;
    Boxes& operator=(const Boxes&) = delete;

    std::vector<Box> seen;

private:
    static LRESULT CALLBACK cbt(int code, WPARAM wParam, LPARAM lParam)
    {
        if (code == HCBT_ACTIVATE && current) {
            HWND box = reinterpret_cast<HWND>(wParam);
            wchar_t kind[64] = {};
            GetClassNameW(box, kind, 64);
            if (std::wstring(kind) == L"#32770") {
                // The message box's text is its static control 0xFFFF.
                current->seen.push_back({textOf(box), textOf(GetDlgItem(box, 0xFFFF))});
                PostMessageW(box, WM_COMMAND, IDOK, 0);
            }
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static inline Boxes* current = nullptr;
    HHOOK hook = nullptr;
};

std::wstring wideOf(const std::string& s) { return wide(s); }

class FormTest : public WinTest {
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        form = std::make_unique<Form1>();
        ASSERT_NE(form->handle(), nullptr);
        ShowWindow(form->handle(), SW_SHOW);
        pump();
    }
    void TearDown() override
    {
        form.reset();
        // The window's end posts the quit of a program's loop; not this one's.
        pump();
        WinTest::TearDown();
    }

    HWND item(int id) const { return GetDlgItem(form->handle(), id); }
    void type(int id, const std::wstring& text) { SetWindowTextW(item(id), text.c_str()); }
    void click(int id)
    {
        SendMessageW(item(id), BM_CLICK, 0, 0);
        pump();
    }
    std::string full(const std::string& name) const { return dir() + "\\" + name; }

    std::unique_ptr<Form1> form;
};

const Bytes kSave = quorvanetest::saveLike(3000, 7);

// ---- the conversions ---------------------------------------------------------

TEST_F(FormTest, WriteTurnsTheOldFileIntoItsContainerAndShowsNothing)
{
    writeBytes(full("game save.srm"), kSave);
    type(Quorvane::idTextBoxOpen, wideOf(full("game save.srm")));
    type(Quorvane::idTextBoxSave, L"ignored by a write.srm");
    Boxes boxes;
    click(Quorvane::idButtonWriteToRetron);
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(readBytes(full("game save.srm")), quorvanetest::compressedOf(kSave));
    EXPECT_FALSE(present("ignored by a write.srm"));
    // A conversion leaves both fields as they were.
    EXPECT_EQ(textOf(item(Quorvane::idTextBoxOpen)), wideOf(full("game save.srm")));
    EXPECT_EQ(textOf(item(Quorvane::idTextBoxSave)), L"ignored by a write.srm");
}

TEST_F(FormTest, ReadGivesBackTheBytes)
{
    writeBytes(full("c.srm"), quorvanetest::compressedOf(kSave));
    type(Quorvane::idTextBoxOpen, wideOf(full("c.srm")));
    type(Quorvane::idTextBoxSave, wideOf(full("back.srm")));
    Boxes boxes;
    click(Quorvane::idButtonReadFromRetron);
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(readBytes(full("back.srm")), kSave);
    EXPECT_EQ(readBytes(full("c.srm")), quorvanetest::compressedOf(kSave));
}

// A failure is told in a box titled as the window, in the layer's very sentence.
TEST_F(FormTest, AFailureShowsTheLayersSentence)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& name)> prepare;
        int button;
        const char* ending;
    };
    const Case cases[] = {
        {"a container written again", [](const std::string& n) { writeBytes(n, quorvanetest::compressedOf(kSave)); },
         Quorvane::idButtonWriteToRetron, ": already a Retron 5 container"},
        {"an empty file", [](const std::string& n) { writeBytes(n, {}); }, Quorvane::idButtonWriteToRetron,
         ": empty file; nothing to convert"},
        {"a missing file to write", [](const std::string&) {}, Quorvane::idButtonWriteToRetron, ""},
        {"a missing file to read", [](const std::string&) {}, Quorvane::idButtonReadFromRetron, ""},
        {"a plain file to read", [](const std::string& n) { writeBytes(n, kSave); }, Quorvane::idButtonReadFromRetron,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearDir();
        const std::string name = full("save.srm");
        const std::string output = full("out.srm");
        c.prepare(name);
        const bool existed = present(name);
        const Bytes before = existed ? readBytes(name) : Bytes();
        type(Quorvane::idTextBoxOpen, wideOf(name));
        type(Quorvane::idTextBoxSave, wideOf(output));
        Boxes boxes;
        click(c.button);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, L"Retron 5 Quorvane");
        const std::wstring& text = boxes.seen[0].text;
        EXPECT_EQ(text.rfind(wideOf(name) + L": ", 0), 0u) << utf8(text);
        const std::wstring ending = wideOf(c.ending);
        EXPECT_TRUE(text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
            << utf8(text);
        // Nothing changed: asked again, the layer says the same.
        EXPECT_EQ(present(name), existed);
        if (existed) {
            EXPECT_EQ(readBytes(name), before);
        }
        EXPECT_FALSE(present(output));
        const quorvane::Outcome again = c.button == Quorvane::idButtonWriteToRetron
                                            ? quorvane::writeInPlace(name)
                                            : quorvane::readOut(name, output);
        EXPECT_EQ(utf8(text), again.sentence);
    }
}

// A required field left empty: nothing is asked of the layer, nothing is told.
TEST_F(FormTest, AnEmptyFieldDoesNothing)
{
    struct Case {
        const wchar_t* oldName;
        const wchar_t* newName;
        int button;
    };
    writeBytes(full("c.srm"), quorvanetest::compressedOf(kSave));
    const std::wstring container = wideOf(full("c.srm"));
    const Case cases[] = {
        {L"", L"", Quorvane::idButtonWriteToRetron},
        {L"", L"x.srm", Quorvane::idButtonWriteToRetron},
        {L"", L"x.srm", Quorvane::idButtonReadFromRetron},
        {container.c_str(), L"", Quorvane::idButtonReadFromRetron},
    };
    for (const Case& c : cases) {
        type(Quorvane::idTextBoxOpen, c.oldName);
        type(Quorvane::idTextBoxSave, c.newName);
        Boxes boxes;
        click(c.button);
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_EQ(entriesOf(dir()).size(), 1u);
    }
}

// Names travel to the layer exactly, whatever their letters and length.
TEST_F(FormTest, WideAndLongNamesAreConvertedExactly)
{
    std::string longName = full(u8"– ü 日本 ");
    while (longName.size() < 273 - 4)
        longName += "x";
    longName += ".srm";
    const std::string names[] = {full(u8"Pokémon ポケモン.srm"), full("  blanks  .srm"), longName};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        writeBytes(name, kSave);
        type(Quorvane::idTextBoxOpen, wideOf(name));
        Boxes boxes;
        click(Quorvane::idButtonWriteToRetron);
        EXPECT_TRUE(boxes.seen.empty()) << (boxes.seen.empty() ? "" : utf8(boxes.seen[0].text));
        EXPECT_EQ(readBytes(name), quorvanetest::compressedOf(kSave));
        type(Quorvane::idTextBoxSave, wideOf(name + ".back"));
        click(Quorvane::idButtonReadFromRetron);
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_EQ(readBytes(name + ".back"), kSave);
    }
}

// A name with a lone surrogate has no UTF-8 form: it is refused in words,
// not handed on as some other name.
TEST_F(FormTest, ANameWithALoneSurrogateIsRefused)
{
    writeBytes(full("a.srm"), kSave);
    const std::wstring lone = wideOf(full("a")) + L"\xD800" + L".srm";
    for (int button : {Quorvane::idButtonWriteToRetron, Quorvane::idButtonReadFromRetron}) {
        for (int field : {Quorvane::idTextBoxOpen, Quorvane::idTextBoxSave}) {
            type(Quorvane::idTextBoxOpen, field == Quorvane::idTextBoxOpen ? lone : wideOf(full("a.srm")));
            type(Quorvane::idTextBoxSave, field == Quorvane::idTextBoxSave ? lone : wideOf(full("b.srm")));
            if (button == Quorvane::idButtonWriteToRetron && field == Quorvane::idTextBoxSave)
                continue;  // a write never reads the new name
            Boxes boxes;
            click(button);
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].text, lone + L": " + wideOf(quorvane::refusalOf(quorvane::Kind::nameNotExact).c_str()));
            EXPECT_EQ(readBytes(full("a.srm")), kSave);
            EXPECT_EQ(entriesOf(dir()).size(), 1u);
        }
    }
}

TEST(ConvertStringToChar, GivesExactUtf8OrNothing)
{
    struct Case {
        std::wstring text;
        std::string expected;
    };
    const Case cases[] = {
        {L"", ""},
        {L"C:\\saves\\a b.srm", "C:\\saves\\a b.srm"},
        {L"\u2013 \u00fc \u65e5\u672c", u8"– ü 日本"},
        {L"\U0001F3AE.srm", "\xF0\x9F\x8E\xAE.srm"},  // a pair: one letter of four bytes
        {L"a\xD800.srm", ""},
        {L"a\xDC00", ""},
        {std::wstring(L"\xDC00\xD800"), ""},  // a pair the wrong way round
    };
    for (const Case& c : cases) {
        std::unique_ptr<char[]> name(ConvertStringToChar(c.text));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name.get()), c.expected);
    }
}

// ---- focus -------------------------------------------------------------------

TEST_F(FormTest, StartsInOldFileNameAndTabsThroughTheSixControls)
{
    SetForegroundWindow(form->handle());
    pump();
    EXPECT_EQ(GetFocus(), item(Quorvane::idTextBoxOpen));
    const int order[] = {Quorvane::idTextBoxOpen,     Quorvane::idButtonOpen,          Quorvane::idTextBoxSave,
                         Quorvane::idButtonSelectSave, Quorvane::idButtonWriteToRetron, Quorvane::idButtonReadFromRetron,
                         Quorvane::idTextBoxOpen};
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        EXPECT_EQ(GetNextDlgTabItem(form->handle(), item(order[i]), FALSE), item(order[i + 1])) << i;
        EXPECT_EQ(GetNextDlgTabItem(form->handle(), item(order[i + 1]), TRUE), item(order[i])) << i;
    }
}

// After a message box the control that had the focus has it again, so that
// the next key goes where it went before.
TEST_F(FormTest, TheFocusComesBackAfterAMessageBox)
{
    writeBytes(full("c.srm"), quorvanetest::compressedOf(kSave));
    type(Quorvane::idTextBoxOpen, wideOf(full("c.srm")));
    SetForegroundWindow(form->handle());
    pump();
    for (int button : {Quorvane::idButtonWriteToRetron, Quorvane::idButtonReadFromRetron}) {
        SetFocus(item(button));
        type(Quorvane::idTextBoxSave, button == Quorvane::idButtonReadFromRetron ? wideOf(full("c.srm") + "\\no")
                                                                                 : L"");
        Boxes boxes;
        click(button);
        ASSERT_EQ(boxes.seen.size(), 1u);
        pump();
        EXPECT_EQ(GetFocus(), item(button));
        EXPECT_EQ(GetActiveWindow(), form->handle());
    }
}

// ---- drops -------------------------------------------------------------------

// What Explorer hands a window that accepts files: a DROPFILES block of
// wide names, each ended by a NUL, the list by one more.
HGLOBAL dropOf(const std::vector<std::wstring>& names)
{
    std::wstring list;
    for (const std::wstring& name : names)
        list += name + L'\0';
    list += L'\0';
    const size_t bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    auto* drop = static_cast<DROPFILES*>(GlobalLock(block));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), list.data(), list.size() * sizeof(wchar_t));
    GlobalUnlock(block);
    return block;
}

TEST_F(FormTest, ADropFillsOldFileNameWithItsFirstFile)
{
    std::wstring longName = L"C:\\" + std::wstring(300, L'x') + L"\\\u2013 \u00fc \u65e5\u672c.srm";
    struct Case {
        const char* what;
        std::vector<std::wstring> names;
        std::wstring expected;  // "" where the field keeps what it had
    };
    const Case cases[] = {
        {"one file", {L"C:\\saves\\a.srm"}, L"C:\\saves\\a.srm"},
        {"three files", {L"C:\\saves\\1.srm", L"C:\\saves\\2.srm", L"C:\\saves\\3.srm"}, L"C:\\saves\\1.srm"},
        {"a folder, taken as it is", {L"C:\\saves"}, L"C:\\saves"},
        {"a long wide name", {longName}, longName},
        {"an empty list", {}, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        type(Quorvane::idTextBoxOpen, L"before");
        type(Quorvane::idTextBoxSave, L"the other field");
        Boxes boxes;
        ASSERT_TRUE(PostMessageW(form->handle(), WM_DROPFILES, reinterpret_cast<WPARAM>(dropOf(c.names)), 0));
        pump();
        EXPECT_EQ(textOf(item(Quorvane::idTextBoxOpen)), c.expected.empty() ? L"before" : c.expected);
        EXPECT_EQ(textOf(item(Quorvane::idTextBoxSave)), L"the other field");
        EXPECT_TRUE(boxes.seen.empty());
    }
    // The window takes drops anywhere, over its controls as well.
    EXPECT_TRUE(GetWindowLongPtrW(form->handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
}

// ---- the pickers -------------------------------------------------------------

// Each file picker that opens on this thread while one lives: what its file
// types offer, and answered with a name typed into it (OK) or cancelled.
class Pickers
{
public:
    struct Seen {
        std::wstring title;
        std::vector<std::wstring> types;
    };

    explicit Pickers(std::vector<std::wstring> answers) : answers(std::move(answers))
    {
        current = this;
        hook = SetWindowsHookExW(WH_CBT, &Pickers::cbt, nullptr, GetCurrentThreadId());
    }
    ~Pickers()
    {
        UnhookWindowsHookEx(hook);
        current = nullptr;
    }
    Pickers(const Pickers&) = delete;
    Pickers& operator=(const Pickers&) = delete;

    std::vector<Seen> seen;

private:
    static LRESULT CALLBACK cbt(int code, WPARAM wParam, LPARAM lParam)
    {
        if (code == HCBT_ACTIVATE && current)
            current->answer(reinterpret_cast<HWND>(wParam));
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    void answer(HWND dialog)
    {
        wchar_t kind[64] = {};
        GetClassNameW(dialog, kind, 64);
        if (std::wstring(kind) != L"#32770" || dialog == answered || seen.size() >= answers.size())
            return;
        answered = dialog;
        Seen picker{textOf(dialog), {}};
        // The file types' list, and the file name's field: wine's ids, as in
        // the classic dialog (edt1, cmb1).
        HWND types = GetDlgItem(dialog, 1136);
        for (LRESULT i = 0, n = SendMessageW(types, CB_GETCOUNT, 0, 0); i < n; ++i) {
            wchar_t text[256] = {};
            SendMessageW(types, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            picker.types.push_back(text);
        }
        const std::wstring& typed = answers[seen.size()];
        seen.push_back(picker);
        if (typed.empty()) {
            PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        } else {
            SetDlgItemTextW(dialog, 1152, typed.c_str());
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        }
    }

    static inline Pickers* current = nullptr;
    HHOOK hook = nullptr;
    HWND answered = nullptr;
    std::vector<std::wstring> answers;  // "" cancels
};

TEST_F(FormTest, PickersFillTheirFieldOrLeaveIt)
{
    writeBytes(full("a.srm"), kSave);
    writeBytes(full("b.srm"), kSave);
    struct Case {
        const char* what;
        int button;
        int field;
        std::wstring typed;     // "" cancels
        std::wstring expected;  // the field afterwards
    };
    const std::wstring folder = wideOf(dir());
    const Case cases[] = {
        {"cancelled", Quorvane::idButtonOpen, Quorvane::idTextBoxOpen, L"", L"before"},
        {"a whole path", Quorvane::idButtonOpen, Quorvane::idTextBoxOpen, folder + L"\\a.srm", folder + L"\\a.srm"},
        // The next picker opens where the last one chose, in either picker.
        {"a name in the last folder", Quorvane::idButtonOpen, Quorvane::idTextBoxOpen, L"b.srm", folder + L"\\b.srm"},
        {"a new name to save as", Quorvane::idButtonSelectSave, Quorvane::idTextBoxSave, L"new.srm",
         folder + L"\\new.srm"},
        {"save cancelled", Quorvane::idButtonSelectSave, Quorvane::idTextBoxSave, L"", L"before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        type(Quorvane::idTextBoxOpen, L"before");
        type(Quorvane::idTextBoxSave, L"before");
        Pickers pickers({c.typed});
        click(c.button);
        ASSERT_EQ(pickers.seen.size(), 1u);
        const std::vector<std::wstring> types = {L"Saves (*.sav *.srm *.eep *.fla)", L"All files"};
        EXPECT_EQ(pickers.seen[0].types, types);
        EXPECT_EQ(textOf(item(c.field)), c.expected);
        const int other = c.field == Quorvane::idTextBoxOpen ? Quorvane::idTextBoxSave : Quorvane::idTextBoxOpen;
        EXPECT_EQ(textOf(item(other)), L"before");
    }
    // A picker only names a file: nothing was converted or made.
    EXPECT_EQ(readBytes(full("a.srm")), kSave);
    EXPECT_FALSE(present(full("new.srm")));
}

// ---- the layout --------------------------------------------------------------

struct Measured {
    int width;   // of the text
    int height;  // of a line
};

Measured measure(HWND control, const std::wstring& text)
{
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return {extent.cx, metrics.tmHeight};
}

RECT placeOf(HWND form, HWND control)
{
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// At 96, 120 and 144 DPI, as after a move to such a monitor: the table's
// places scaled by the font, every text whole, nothing overlapping.
TEST_F(FormTest, LaysItselfOutForEachDpiWithNoTextClipped)
{
    const HWND w = form->handle();
    EXPECT_EQ(textOf(w), L"Retron 5 Quorvane");
    wchar_t kind[64] = {};
    GetClassNameW(w, kind, 64);
    EXPECT_EQ(std::wstring(kind), Quorvane::form1ClassName);
    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    EXPECT_FALSE(style & WS_THICKFRAME) << "the window can be resized";
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_TRUE(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);

    struct Control {
        int id;
        const L::ControlLayout& layout;
        const wchar_t* kind;
    };
    const Control controls[] = {
        {Quorvane::idTextBoxOpen, L::textBoxOpen, L"Edit"},
        {Quorvane::idButtonOpen, L::button_Open, L"Button"},
        {Quorvane::idTextBoxSave, L::textBoxSave, L"Edit"},
        {Quorvane::idButtonSelectSave, L::buttonSelectSave, L"Button"},
        {Quorvane::idButtonWriteToRetron, L::buttonWriteToRetron, L"Button"},
        {Quorvane::idButtonReadFromRetron, L::buttonReadFromRetron, L"Button"},
        {Quorvane::idLabelOpen, L::labelOpen, L"Static"},
        {Quorvane::idLabelSave, L::labelSave, L"Static"},
    };

    int lastLineHeight = 0;
    for (UINT dpi : {96u, 120u, 144u}) {
        SCOPED_TRACE(dpi);
        RECT suggested;
        GetWindowRect(w, &suggested);
        SendMessageW(w, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
        pump();

        const Measured letters = measure(item(Quorvane::idTextBoxOpen), wide(L::measuredLetters));
        ASSERT_GT(letters.height, 0);
        // The font grows with the DPI, as the system's message font does.
        EXPECT_GT(letters.height, lastLineHeight);
        lastLineHeight = letters.height;
        const L::FontScale scale(letters.width, letters.height);

        RECT client;
        GetClientRect(w, &client);
        EXPECT_EQ(client.right, scale.width(L::clientWidth));
        EXPECT_EQ(client.bottom, scale.height(L::clientHeight));

        std::vector<RECT> places;
        for (const Control& c : controls) {
            SCOPED_TRACE(c.layout.name);
            HWND h = item(c.id);
            ASSERT_NE(h, nullptr);
            GetClassNameW(h, kind, 64);
            EXPECT_EQ(_wcsicmp(kind, c.kind), 0) << utf8(kind);
            EXPECT_EQ(textOf(h), wide(c.layout.text));
            const RECT r = placeOf(w, h);
            places.push_back(r);
            const L::Place drawn = scale.place(c.layout.place);
            const std::wstring text = wide(c.layout.text);
            const Measured m = measure(h, text);
            // Only the read button moves its left edge, when it grows.
            if (c.id == Quorvane::idButtonReadFromRetron)
                EXPECT_EQ(r.right, drawn.x + drawn.width);
            else
                EXPECT_EQ(r.left, drawn.x);
            EXPECT_EQ(r.top, drawn.y);
            if (std::wstring(c.kind) == L"Static") {
                // Sized to its text.
                EXPECT_GE(r.right - r.left, m.width);
                EXPECT_GE(r.bottom - r.top, m.height);
            } else if (!text.empty()) {
                // As drawn, or grown on its free side so that its text keeps its margins.
                EXPECT_GE(r.right - r.left, m.width + 2 * scale.width(L::buttonTextMargin));
                EXPECT_GE(r.right - r.left, drawn.width);
                EXPECT_EQ(r.bottom - r.top, drawn.height);
                EXPECT_GE(r.bottom - r.top, m.height + 4);
            } else {
                EXPECT_EQ(r.right - r.left, drawn.width);
                EXPECT_EQ(r.bottom - r.top, drawn.height);
            }
            if (std::wstring(c.kind) == L"Edit") {
                // A typed line shows whole inside the field's border.
                RECT inside;
                GetClientRect(h, &inside);
                EXPECT_GE(inside.bottom, m.height);
            }
            EXPECT_GE(r.left, 0);
            EXPECT_GE(r.top, 0);
            EXPECT_LE(r.right, client.right);
            EXPECT_LE(r.bottom, client.bottom);
        }
        for (size_t i = 0; i < places.size(); ++i)
            for (size_t j = i + 1; j < places.size(); ++j) {
                RECT overlap;
                EXPECT_FALSE(IntersectRect(&overlap, &places[i], &places[j]))
                    << controls[i].layout.name << " overlaps " << controls[j].layout.name;
            }
    }
}

// The manifest the program carries (as this test does) is honoured: its
// buttons are those of the common controls 6, the only ones that know their
// ideal size. Without it they would be drawn in the style of Windows 95.
TEST(Manifest, GivesTheCommonControlsSix)
{
    HWND button = CreateWindowExW(0, WC_BUTTONW, L"Write as Retron 5 file", WS_POPUP | BS_PUSHBUTTON, 0, 0, 10, 10,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(button, nullptr);
    SIZE ideal{};
    EXPECT_TRUE(SendMessageW(button, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)));
    DestroyWindow(button);
}

// The pictures fill their buttons, drawn from the program's resources.
TEST_F(FormTest, PictureButtonsShowTheirPictures)
{
    for (int id : {Quorvane::idButtonOpen, Quorvane::idButtonSelectSave}) {
        SCOPED_TRACE(id);
        HWND button = item(id);
        RECT r;
        GetClientRect(button, &r);
        // Drawn into a bitmap of ours, by the window's own WM_DRAWITEM.
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = r.right;
        info.bmiHeader.biHeight = -r.bottom;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bitmap, nullptr);
        HDC copy = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(copy, bitmap);
        DRAWITEMSTRUCT draw{};
        draw.CtlType = ODT_BUTTON;
        draw.CtlID = static_cast<UINT>(id);
        draw.itemAction = ODA_DRAWENTIRE;
        draw.hwndItem = button;
        draw.hDC = copy;
        draw.rcItem = r;
        SendMessageW(form->handle(), WM_DRAWITEM, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&draw));
        GdiFlush();
        // The folder's yellow and the arrow's green or red are in the drawing.
        bool yellow = false, arrow = false;
        const auto* pixels = static_cast<const uint32_t*>(bits);
        for (int i = 0; i < r.right * r.bottom; ++i) {
            const int red = (pixels[i] >> 16) & 0xFF, green = (pixels[i] >> 8) & 0xFF, blue = pixels[i] & 0xFF;
            yellow |= red > 200 && green > 160 && blue < 80;
            arrow |= id == Quorvane::idButtonOpen ? (green > 140 && red < 90 && blue < 120)
                                                  : (red > 200 && green < 80 && blue < 80);
        }
        SelectObject(copy, old);
        DeleteObject(bitmap);
        DeleteDC(copy);
        EXPECT_TRUE(yellow);
        EXPECT_TRUE(arrow);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // As the program's own thread is: a single-threaded apartment, with the common controls.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
