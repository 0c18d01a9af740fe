#pragma once

// What the window says and where it puts things, for the Qt window and the
// Win32 one alike: no toolkit here, so the two cannot drift apart.

#include <cmath>

namespace Quorvane {
namespace layout {

constexpr const char* titleText = "Retron 5 Quorvane";

// A control's place in the window's client area, for a font whose average
// letter measures 6 x 13 pixels.
struct Place {
    int x;
    int y;
    int width;
    int height;
};

struct ControlLayout {
    const char* name;  // the member, and the object name tools see
    Place place;
    const char* text;  // "" where the control shows none
};

// In the order the Tab key visits them; the labels take no focus.
constexpr ControlLayout textBoxOpen{"textBoxOpen", {12, 25, 380, 20}, ""};
constexpr ControlLayout button_Open{"button_Open", {398, 25, 20, 20}, ""};
constexpr ControlLayout textBoxSave{"textBoxSave", {12, 79, 380, 20}, ""};
constexpr ControlLayout buttonSelectSave{"buttonSelectSave", {398, 79, 20, 20}, ""};
constexpr ControlLayout buttonWriteToRetron{"buttonWriteToRetron", {12, 114, 122, 23}, "Write as Retron 5 file"};
constexpr ControlLayout buttonReadFromRetron{"buttonReadFromRetron", {270, 114, 122, 23}, "Read from Retron5 file"};
constexpr ControlLayout labelOpen{"labelOpen", {12, 9, 68, 13}, "Old file name"};
constexpr ControlLayout labelSave{"labelSave", {12, 62, 218, 13}, "New file name (leave empty when writing file)"};


constexpr int clientWidth = 430;
constexpr int clientHeight = 145;

// The keys of the two button pictures.
constexpr const char* openPictureKey = "button_Open.BackgroundImage";
constexpr const char* savePictureKey = "buttonSelectSave.BackgroundImage";

// A conversion button keeps this much room on each side of its text; where
// its text needs more than the layout gives, the button grows on its free
// side only (the read button leftwards, as it ends under the fields), and
// nothing else moves.
constexpr int buttonTextMargin = 8;

// The real font is measured as the mean advance of these 52 letters, rounded
// to a whole pixel, by its line height; every place and size is scaled by
// the ratio to 6 x 13, so the texts keep their room under any font.
constexpr const char* measuredLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int measuredLetterCount = 52;
constexpr int baseLetterWidth = 6;
constexpr int baseLineHeight = 13;

class FontScale
{
public:
    // lettersAdvance: the width of measuredLetters in the real font.
    FontScale(int lettersAdvance, int lineHeight)
        : x(std::round(lettersAdvance / double(measuredLetterCount)) / double(baseLetterWidth)),
          y(lineHeight / double(baseLineHeight))
    {
    }

    int width(int w) const { return int(std::lround(w * x)); }
    int height(int h) const { return int(std::lround(h * y)); }
    Place place(const Place& p) const { return {width(p.x), height(p.y), width(p.width), height(p.height)}; }

private:
    double x;
    double y;
};

// Where a conversion button goes once its text of textWidth pixels is
// given its margins: as scaled, or grown on its free side.
inline Place fitText(const Place& scaled, int textWidth, const FontScale& scale, bool growLeft)
{
    const int needed = textWidth + 2 * scale.width(buttonTextMargin);
    if (needed <= scaled.width)
        return scaled;
    Place grown = scaled;
    if (growLeft)
        grown.x = scaled.x + scaled.width - needed;
    grown.width = needed;
    return grown;
}

} // namespace layout
} // namespace Quorvane
