#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <memory>

// Looks at the smart-card readers for a signing token that still needs activation. One scan
// runs at a time, on a thread of its own (it builds its own PC/SC context and driver table
// there and touches nothing shared); the result arrives on the owner's thread.
//
// A scan has a deadline: a PC/SC daemon that accepts the connection and never answers would
// hold it for good. A scan past its deadline is reported as finding no token and left behind
// on its thread (PC/SC calls cannot be interrupted); while it stays stuck no new scan starts,
// since every PC/SC call of the process would queue behind it. No thread pool thread is ever
// taken, so bridge calls never wait for a scan.
class SigningTokenScanner : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDeadlineMs = 3000;

    explicit SigningTokenScanner(QObject *parent = nullptr);
    ~SigningTokenScanner() override;

    // A scan was started and has not been reported yet.
    bool isRunning() const { return bool(m_running); }
    // How many scans were started, and how many were given up at their deadline, for
    // diagnostics and tests.
    int startedScans() const { return m_startedScans; }
    int abandonedScans() const { return m_abandonedScans; }
    // A scan given up at its deadline has not returned yet.
    bool isStuck() const;

    // Starts a scan unless one is running or stuck; returns whether one was started.
    bool start();

    void setDeadlineForTesting(int ms) { m_deadlineMs = ms; }

signals:
    void finished(bool signingTokenPresent);

private:
    struct Scan;
    void checkRunningScan();

    std::shared_ptr<Scan> m_running;
    std::shared_ptr<Scan> m_stuck;
    QTimer m_poll;
    QElapsedTimer m_clock;
    int m_deadlineMs = kDeadlineMs;
    int m_startedScans = 0;
    int m_abandonedScans = 0;
};
