/*
 * Checks a numeric window handle against the X server over the application's xcb connection. The
 * offscreen platform takes any handle, and a platform without such a connection refuses every
 * handle. Otherwise a geometry request decides whether the window exists and whether it is the
 * screen's root.
 */
#include "ownerwindow.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>

bool OwnerWindow::inspect(quintptr handle, QSize *size, QString *reason)
{
    *size = QSize();
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return true;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection) {
        *reason = QStringLiteral("The owner window %1 cannot be used on the %2 platform.")
                      .arg(handle)
                      .arg(QGuiApplication::platformName());
        return false;
    }
    // xcb window ids are 32 bits wide, so a larger handle could not name an X window.
    if (handle == 0 || handle > 0xFFFFFFFFu) {
        *reason = QStringLiteral("The owner window %1 does not exist.").arg(handle);
        return false;
    }
    const auto window = xcb_window_t(handle);
    xcb_generic_error_t *error = nullptr;
    xcb_get_geometry_reply_t *geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), &error);
    std::free(error);
    if (!geometry) {
        *reason = QStringLiteral("The owner window %1 does not exist.").arg(handle);
        return false;
    }
    // Only the root window reports itself as its own root. The size is read before the reply is
    // freed.
    const bool root = geometry->root == window;
    *size = QSize(geometry->width, geometry->height);
    std::free(geometry);
    if (root) {
        *reason = QStringLiteral("The owner window %1 is the screen's root window.").arg(handle);
        return false;
    }
    return true;
}
