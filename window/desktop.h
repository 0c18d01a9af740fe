#pragma once

// How the running program is known to the desktop: by the menu entry it was
// started from, so that a dock or task bar shows that entry's name and icon.

namespace Quorvane {

// The desktop entry's name without ".desktop".
extern const char* const desktopId;

// The desktop file name (the Wayland app id) and the window class that X
// docks match against the entry. Before the QApplication is made: the X
// window class is taken when the first window is.
void nameForDesktop();

// The entry's icon, on every window; once the QApplication exists.
void iconForDesktop();

} // namespace Quorvane
