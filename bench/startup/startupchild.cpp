#include "startupchild.h"

#include "bridge/webview2widget.h"
#include "shell/appmain.h"
#include "shell/signappwindow.h"

#include <QApplication>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>

namespace startupbench {

namespace {

bool g_watchApp = false;

void sayShown(bool loaded)
{
    std::printf(loaded ? "shown\n" : "shown failed\n");
    std::fflush(stdout);
}

SignAppWindow *appWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<SignAppWindow *>(widget))
            return window;
    }
    return nullptr;
}

// Looks for the app's window from the event loop's first turn on (the window and its
// workspace exist before the loop starts, the page loads later) and reports the workspace's
// first finished load.
void watchForTheWorkspace()
{
    if (!g_watchApp)
        return;
    auto *look = new QTimer(QCoreApplication::instance());
    look->setInterval(1);
    QObject::connect(look, &QTimer::timeout, look, [look] {
        SignAppWindow *window = appWindow();
        if (!window || !window->workspace())
            return;
        look->stop();
        QObject::connect(window->workspace(), &WebView2Widget::navigationCompleted, window->workspace(), sayShown,
                         Qt::SingleShotConnection);
    });
    look->start();
}
Q_COREAPP_STARTUP_FUNCTION(watchForTheWorkspace)

}  // namespace

int runAppSide(int argc, char *argv[])
{
    g_watchApp = true;
    int appArgc = qMin(argc, 1);
    return runOrvaneSignApp(appArgc, argv);
}

int runBareViewSide(int argc, char *argv[], const QUrl &url)
{
    int viewArgc = qMin(argc, 1);
    QApplication application(viewArgc, argv);
    QWebEngineView view;
    view.resize(1240, 820);
    QObject::connect(&view, &QWebEngineView::loadFinished, &view, sayShown, Qt::SingleShotConnection);
    view.show();
    view.load(url);
    return application.exec();
}

}  // namespace startupbench
