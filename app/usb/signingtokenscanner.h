#pragma once

#include <QFutureWatcher>
#include <QObject>

// Looks at the smart-card readers for a signing token that still needs activation. One scan
// runs at a time on the global thread pool (it builds its own PC/SC context and driver table
// there and touches nothing shared); the result arrives on the owner's thread.
class SigningTokenScanner : public QObject
{
    Q_OBJECT
public:
    explicit SigningTokenScanner(QObject *parent = nullptr);

    bool isRunning() const { return m_watcher.isRunning(); }
    // How many scans were started, for diagnostics and tests.
    int startedScans() const { return m_startedScans; }

    // Starts a scan unless one is running; returns whether one was started.
    bool start();

signals:
    void finished(bool signingTokenPresent);

private:
    QFutureWatcher<unsigned> m_watcher;
    int m_startedScans = 0;
};
