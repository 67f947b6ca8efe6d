#pragma once
// Bringing a prompt window in front of whatever the user is doing, in this order: show it
// normally, make it stay on top and show it, raise it, make it active. Windows also attaches
// to the foreground thread's input first; the window system does that part here.
//
// Windows (planned): AttachThreadInput to the foreground window's thread, ShowWindow(SW_SHOWNORMAL),
// SetWindowPos(HWND_TOPMOST, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW), BringWindowToTop,
// SetActiveWindow, SetForegroundWindow, then detach.

class QWidget;
class QWindow;

namespace orvane::pinprompt {

void forceToForeground(QWindow *window);
void forceToForeground(QWidget *window);

}  // namespace orvane::pinprompt
