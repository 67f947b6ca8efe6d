#pragma once
// Tells the prompt that its caller has gone: the caller keeps the prompt's standard input open
// while it waits for the answer, so that input hanging up (end of file, or an error) means
// nobody is left to answer, whether the caller closed it or died. Input that is not a pipe or a
// socket (a file, a terminal) cannot hang up that way and is not watched.
//
// Threading: GUI thread (a socket notifier on the prompt's event loop). Failure: none; an input
// that cannot be watched is simply not watched.

#include <QObject>

class QSocketNotifier;

namespace orvane::pinprompt {

// The prompt's exit code when its caller went away before it answered (nothing is written).
constexpr int kCallerGoneExitCode = 3;

class CallerWatch : public QObject {
    Q_OBJECT
public:
    explicit CallerWatch(int inputFd, QObject *parent = nullptr);

    bool isWatching() const { return m_notifier != nullptr; }
    bool callerHasGone() const { return m_gone; }

signals:
    void callerGone();

private:
    void onReadable();

    int m_fd;
    QSocketNotifier *m_notifier = nullptr;
    bool m_gone = false;
};

}  // namespace orvane::pinprompt
