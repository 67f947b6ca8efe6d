#pragma once
// The confinement of one LibreOffice run (OfficeExporter): a process group of its own (soffice
// starts soffice.bin, and a time-out ends both), a lower scheduling priority, an address-space
// limit, a network of its own where the system allows one (an unprivileged user namespace, else
// a plain network namespace for a privileged caller), and the run's end when this program dies.
// The child applies it between fork and exec and reports over a pipe whether it got its own
// network.
//
// Threading: one object per run, on the run's thread; the child-side function is
// async-signal-safe (system calls on data prepared before the fork only: the parent may have
// other threads, whose locks the child must never wait for).
// Failure: open() returns the system's error text when the report pipe cannot be made; each
// confinement the system refuses is skipped, and networkIsolated() says whether the network one
// held.
//
// Windows (planned): a job object with JOB_OBJECT_LIMIT_PROCESS_MEMORY, a below-normal priority
// class and KILL_ON_JOB_CLOSE, and an AppContainer without network capabilities.

#include <QByteArray>
#include <QString>

#include <functional>

class OfficeConfinement
{
public:
    struct Settings
    {
        qint64 addressSpaceBytes = 0;
        bool networkIsolation = true;
        int niceness = 0;
    };

    explicit OfficeConfinement(const Settings &settings);
    ~OfficeConfinement();
    OfficeConfinement(const OfficeConfinement &) = delete;
    OfficeConfinement &operator=(const OfficeConfinement &) = delete;

    // Prepares the report pipe; empty on success, else what the system said.
    QString open();
    // What the child runs between fork and exec (QProcess::setChildProcessModifier).
    std::function<void()> childSetup() const;
    // Call right after the start was asked for: the parent's copy of the child's end goes.
    void started();
    // Whether the child reported a network of its own (read once, after a successful start).
    bool networkIsolated();

    // The whole group led by `leader` is killed at once (a time-out or a cancel).
    static void killGroup(qint64 leader);

private:
    Settings m_settings;
    int m_report[2] = {-1, -1};
    QByteArray m_uidMap;
    QByteArray m_gidMap;
};
