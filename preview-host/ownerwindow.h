#pragma once

#include <QSize>
#include <QString>

// The owner window named by --owner-hwnd, as the display knows it. A handle that names no
// window, or the display's root window, is refused before anything is shown, so the preview
// never opens as a window of its own at coordinates that were meant for the owner.
//
// X11 here (xcb, the connection of the application object, so it must exist first). On the
// offscreen platform, where nothing is shown, a handle is taken as it is with an empty size;
// on any other platform no outside window can be an owner. GUI thread only.
class OwnerWindow
{
public:
    // True when `handle` can own the preview; its size then goes to `size` (empty when the
    // platform cannot tell). False with the reason otherwise.
    static bool inspect(quintptr handle, QSize *size, QString *reason);
};
