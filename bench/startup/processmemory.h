#pragma once
// The memory a program really costs: the proportional set size (PSS, shared pages divided
// among the processes that share them) of a process and of every process below it, read from
// /proc/<pid>/smaps_rollup. Reads only; a process that ends meanwhile counts nothing.

#include <QList>
#include <QString>

namespace startupbench {

struct ProcessMemory
{
    qint64 pid = 0;
    QString kind;     // "app" for the root, else the browser process type ("renderer", "zygote", ...)
    double pssMb = 0;
};

// The root process and its descendants, the root first.
QList<ProcessMemory> processTreeMemory(qint64 rootPid, const QString &rootKind);
double totalPssMb(const QList<ProcessMemory> &processes);

}  // namespace startupbench
