/*
 * Ties a QProcess to the tracking in childlifetime. own installs a child modifier that runs
 * prepareOwnedChild, then the caller's extra step, between fork and exec. It records the pid on
 * start in a shared cell and in a dynamic property. It drops the pid from tracking on finish or
 * destruction. end reads the pid back from that property to signal the whole group.
 */
#include "base/ownedprocess.h"

#include "childlifetime.h"

#include <QProcess>
#include <QVariant>

#include <csignal>
#include <memory>

namespace {

const char kPidProperty[] = "orvaneOwnedPid";

}  // namespace

void OwnedProcess::own(QProcess *process, std::function<void()> alsoInChild)
{
    process->setChildProcessModifier([alsoInChild = std::move(alsoInChild)] {
        orvane::process::prepareOwnedChild();
        if (alsoInChild)
            alsoInChild();
    });
    // Shared by the three handlers, so finished and destroyed forget the pid that started
    // recorded; it stays 0 if the process never started.
    auto pid = std::make_shared<qint64>(0);
    QObject::connect(process, &QProcess::started, process, [process, pid] {
        *pid = process->processId();
        process->setProperty(kPidProperty, *pid);
        orvane::process::trackChild(long(*pid), orvane::process::ChildKind::GroupLeader);
    });
    QObject::connect(process, &QProcess::finished, process, [pid] { orvane::process::forgetChild(long(*pid)); });
    // A process destroyed while it runs is killed (and reaped) by QProcess first.
    QObject::connect(process, &QObject::destroyed, [pid] { orvane::process::forgetChild(long(*pid)); });
}

void OwnedProcess::end(QProcess *process, int graceMs)
{
    const qint64 pid = process->property(kPidProperty).toLongLong();
    if (process->state() != QProcess::NotRunning) {
        // When the group cannot be signalled, QProcess's own terminate is the fallback.
        if (!orvane::process::signalGroup(long(pid), SIGTERM))
            process->terminate();
        if (!process->waitForFinished(graceMs)) {
            orvane::process::signalGroup(long(pid), SIGKILL);
            process->kill();
            process->waitForFinished(graceMs);
        }
    }
    // What the child started may outlive it in its group.
    orvane::process::signalGroup(long(pid), SIGKILL);
}
