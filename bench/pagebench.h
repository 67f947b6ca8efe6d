#pragma once
// Shared by the benchmarks that drive the real browser engine in their own process. The GUI
// thread is also the engine's browser thread: while a figure is measured it waits only in an
// event loop, never in a sleep, or the engine's messages between the page and the program
// would wait with it and the figure would measure the harness.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <functional>
#include <memory>

namespace pagebench {

// Runs `script` in the page's main world and gives back its value once the engine has answered
// (an invalid value when it has not within `timeoutMs`).
inline QVariant evaluate(QWebEnginePage *page, const QString &script, int timeoutMs = 30000)
{
    struct Answer
    {
        bool arrived = false;
        QVariant value;
        QPointer<QEventLoop> loop;
    };
    auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    answer->loop = &loop;
    page->runJavaScript(script, QWebEngineScript::MainWorld, [answer](const QVariant &value) {
        answer->arrived = true;
        answer->value = value;
        if (answer->loop)
            answer->loop->quit();
    });
    if (!answer->arrived) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return answer->value;
}

// Waits in an event loop until `condition` holds, looking every `pollMs`; false when it still
// does not after `timeoutMs`.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs, int pollMs = 5)
{
    if (condition())
        return true;
    const QDeadlineTimer deadline(timeoutMs);
    bool held = false;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(pollMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        held = condition();
        if (held || deadline.hasExpired())
            loop.quit();
    });
    poll.start();
    loop.exec();
    return held;
}

}  // namespace pagebench
