#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace quorvane {
struct Outcome;
}

namespace Quorvane {

// The controls' identifiers, which tools outside the program find them by.
// Clear of IDOK and IDCANCEL, which the dialog manager sends for Return and Escape.
enum ControlId : int {
    idTextBoxOpen = 101,
    idButtonOpen,
    idTextBoxSave,
    idButtonSelectSave,
    idButtonWriteToRetron,
    idButtonReadFromRetron,
    idLabelOpen,
    idLabelSave,
};

// The window class, which tools find the window by beside its title.
constexpr const wchar_t* form1ClassName = L"Quorvane.Form1";

// The converter window: two name fields with their pickers, and the two
// buttons that turn the old file into a container in place or read one back.
// Made and used on one thread, which has COM set up as a single-threaded
// apartment and the common controls initialised.
class Form1
{
public:
    Form1();
    ~Form1();
    Form1(const Form1&) = delete;
    Form1& operator=(const Form1&) = delete;

    // The window, hidden until shown; nullptr if it or a control of it could not be made.
    HWND handle() const { return window; }

    // Puts a name into "Old file name", as `quorvane FILE` does at the start.
    void setOldFileName(const std::wstring& name);

    // For the message loop: whether msg was a key of the window's own
    // (Tab, Return, Escape), and so is handled.
    bool dialogMessage(MSG* msg);

private:
    void InitializeComponent();
    // Places and sizes everything for the font of that many dots per inch.
    void layOut(UINT dpi);

    void button_Open_Click();
    void buttonSelectSave_Click();
    void buttonWriteToRetron_Click();
    void buttonReadFromRetron_Click();
    void Form_DragDrop(HDROP drop);
    void tell(const quorvane::Outcome& outcome);
    void tell(const std::wstring& sentence);
    // What a slot that ran out of memory says instead.
    void tellOutOfMemory();
    // Shows a picker in the folder the pickers are at; the chosen path, or empty.
    std::wstring pick(bool saving);
    void drawPicture(const DRAWITEMSTRUCT& item);

    static LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT receive(UINT message, WPARAM wParam, LPARAM lParam);

    HWND window = nullptr;
    HWND button_Open = nullptr;
    HWND textBoxOpen = nullptr;
    HWND labelOpen = nullptr;
    HWND labelSave = nullptr;
    HWND textBoxSave = nullptr;
    HWND buttonSelectSave = nullptr;
    HWND buttonWriteToRetron = nullptr;
    HWND buttonReadFromRetron = nullptr;

    HFONT font = nullptr;
    UINT dpi = 96;
    // The two pictures, decoded once and scaled to their buttons' size.
    HBITMAP openPicture = nullptr;
    HBITMAP savePicture = nullptr;
    // The control that had the focus when the window was last deactivated,
    // given it back when the window is active again (after a message box).
    HWND lastFocus = nullptr;
    // Where the next picker opens: the home folder, then the folder of the
    // last file picked in either one.
    std::wstring pickerFolder;
};

} // namespace Quorvane
