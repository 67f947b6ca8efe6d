#include "foreground.h"

#include <QWidget>
#include <QWindow>

namespace orvane::pinprompt {

void forceToForeground(QWindow *window)
{
    if (window == nullptr)
        return;
    window->showNormal();
    if (!window->flags().testFlag(Qt::WindowStaysOnTopHint))
        window->setFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    window->raise();
    window->requestActivate();
}

void forceToForeground(QWidget *window)
{
    if (window == nullptr)
        return;
    window->showNormal();
    // Changing a visible widget's flags re-creates (and hides) its window, so only when missing.
    if (!window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        window->show();
    }
    window->raise();
    window->activateWindow();
}

}  // namespace orvane::pinprompt
