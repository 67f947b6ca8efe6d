/*
 * Reads the proportional set size of a process and of every process below it from /proc.
 * processTreeMemory walks the tree breadth-first: the root goes in first with the caller's kind,
 * then each child is queued together with its parent's command line, because kindOf needs both to
 * tell a zygote's renderers from its utility processes. A process that ends during the walk cannot
 * be opened, so it counts 0 MiB and the kind "ended". totalPssMb sums the entries.
 */
#include "processmemory.h"

#include "processtree.h"

#include <QFile>

namespace startupbench {

namespace {

double pssMb(qint64 pid)
{
    // smaps_rollup holds one summary of all mappings, so a single Pss line gives the whole
    // process's figure.
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        // The value is in kB: "Pss:   20480 kB" gives 20480 / 1024 = 20.0 MiB.
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

QList<QByteArray> argumentsOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // cmdline separates arguments with NUL bytes; an unreadable file gives an empty list, which
    // kindOf reports as "ended".
    return file.open(QIODevice::ReadOnly) ? file.readAll().split('\0') : QList<QByteArray>();
}

QByteArray typeOf(const QList<QByteArray> &arguments)
{
    for (const QByteArray &argument : arguments) {
        // "--type=gpu-process" gives "gpu-process"; the first such argument wins.
        if (argument.startsWith("--type="))
            return argument.mid(7);
    }
    return QByteArray();
}

// The browser's --type= switch ("zygote", "gpu-process", ...), else the program's name. A
// zygote's children keep its command line: those of the sandboxed zygote are renderers, those
// of the other one (--no-zygote-sandbox) utility processes.
QString kindOf(const QList<QByteArray> &arguments, const QList<QByteArray> &parentArguments)
{
    if (arguments.isEmpty())
        return QStringLiteral("ended");
    // A zygote's forked children show exactly the zygote's command line, so equal lists under a
    // zygote parent mark a forked child.
    if (typeOf(parentArguments) == "zygote" && arguments == parentArguments)
        return parentArguments.contains("--no-zygote-sandbox") ? QStringLiteral("utility") : QStringLiteral("renderer");
    const QByteArray type = typeOf(arguments);
    // Without a --type= switch, the program's file name: "/usr/lib/x/QtWebEngineProcess" gives
    // "QtWebEngineProcess".
    return type.isEmpty() ? QString::fromLocal8Bit(arguments.first()).section(QLatin1Char('/'), -1) : QString::fromLatin1(type);
}

}  // namespace

QList<ProcessMemory> processTreeMemory(qint64 rootPid, const QString &rootKind)
{
    QList<ProcessMemory> processes{{rootPid, rootKind, pssMb(rootPid)}};
    // takeFirst on a list appended at the end makes this a breadth-first queue.
    QList<std::pair<qint64, QList<QByteArray>>> next;   // a process and its parent's arguments
    for (qint64 child : processtree::childrenOf(rootPid))
        next.append({child, argumentsOf(rootPid)});
    while (!next.isEmpty()) {
        const auto [pid, parentArguments] = next.takeFirst();
        const QList<QByteArray> arguments = argumentsOf(pid);
        processes.append({pid, kindOf(arguments, parentArguments), pssMb(pid)});
        for (qint64 child : processtree::childrenOf(pid))
            next.append({child, arguments});
    }
    return processes;
}

double totalPssMb(const QList<ProcessMemory> &processes)
{
    double total = 0;
    for (const ProcessMemory &process : processes)
        total += process.pssMb;
    return total;
}

}  // namespace startupbench
