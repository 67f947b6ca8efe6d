#pragma once
// A real pcscd for a test: in the foreground, with a reader configuration of its own, and where
// the machine allows it on a socket of its own. pcscd always serves /run/pcscd/pcscd.comm; as
// root with mount namespaces at hand it runs in one where a private folder is bound over
// /run/pcscd, and the clients find it through PCSCLITE_CSOCK_NAME (set for this process and
// inherited by its children). Elsewhere it serves the system path, which then must be free. With
// the virtual reader driver (vsmartcard-vpcd) it shows two readers, "Virtual PCD 00 00" and
// "Virtual PCD 00 01", listening on a free pair of ports; a card is "inserted" into slot N by
// starting orvane-test-virtual-card with an ATR on port + N and "removed" by ending it.
//
// pcsclite's client library reads PCSCLITE_CSOCK_NAME once, so one fixture (one socket path)
// serves a whole test program; the daemon itself may be restarted with another configuration.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <unistd.h>

class PcscdFixture
{
public:
    static constexpr const char *kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

    PcscdFixture()
    {
        m_private = geteuid() == 0
            && QProcess::execute(QStringLiteral("unshare"), {"--mount", "--propagation", "private", "true"}) == 0;
        m_runDir = m_private ? m_dir.filePath(QStringLiteral("run")) : QStringLiteral("/run/pcscd");
        QDir().mkpath(m_runDir);
        qputenv("PCSCLITE_CSOCK_NAME", socketPath().toLocal8Bit());
    }
    ~PcscdFixture()
    {
        for (int slot = 0; slot < 2; ++slot)
            removeCard(slot);
        stop();
    }

    // Why this machine cannot run the daemon, or empty when it can.
    static QString unavailableReason()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pcscd"), {"/usr/sbin", "/sbin", "/usr/bin"}).isEmpty())
            return QStringLiteral("pcscd is not installed (scripts/install-deps.sh installs it)");
        if (!QFileInfo::exists(QLatin1String(kVpcdDriver)))
            return QStringLiteral("the vpcd reader driver is not installed (package vsmartcard-vpcd)");
        if (geteuid() != 0 && !QFileInfo(QStringLiteral("/run/pcscd")).isWritable())
            return QStringLiteral("pcscd needs to write /run/pcscd, which this user cannot");
        const bool ownNamespace = geteuid() == 0
            && QProcess::execute(QStringLiteral("unshare"), {"--mount", "--propagation", "private", "true"}) == 0;
        if (!ownNamespace && QFileInfo::exists(QStringLiteral("/run/pcscd/pcscd.comm")))
            return QStringLiteral("another pcscd serves /run/pcscd/pcscd.comm and no private mount namespace is allowed");
        return QString();
    }

    QString socketPath() const { return m_runDir + QStringLiteral("/pcscd.comm"); }
    bool ownSocket() const { return m_private; }
    int port() const { return m_port; }

    // Starts the daemon; with `virtualReaders` the vpcd driver gets a free pair of ports.
    bool start(bool virtualReaders, QString *error)
    {
        stop();
        const QString config = m_dir.filePath(QStringLiteral("reader.conf.d"));
        QDir(config).removeRecursively();
        QDir().mkpath(config);
        if (virtualReaders) {
            m_port = freePortPair();
            QFile file(config + QStringLiteral("/vpcd"));
            if (m_port == 0 || !file.open(QIODevice::WriteOnly)) {
                *error = QStringLiteral("no free port pair for the virtual readers");
                return false;
            }
            file.write(QStringLiteral("FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:0x%1\nLIBPATH %2\nCHANNELID 0x%1\n")
                           .arg(m_port, 0, 16)
                           .arg(QLatin1String(kVpcdDriver))
                           .toLatin1());
        }
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessChannelMode(QProcess::MergedChannels);
        const QStringList daemon = {"pcscd", "--foreground", "--info", "--config", config};
        if (m_private) {
            const QString script = QStringLiteral("mkdir -p /run/pcscd && mount --bind \"$0\" /run/pcscd && exec \"$@\"");
            m_daemon->start(QStringLiteral("unshare"),
                            QStringList{"--mount", "--propagation", "private", "sh", "-c", script, m_runDir} + daemon);
        } else {
            m_daemon->start(daemon.first(), daemon.mid(1));
        }
        if (!m_daemon->waitForStarted(5000)) {
            *error = QStringLiteral("pcscd did not start: %1").arg(m_daemon->errorString());
            return false;
        }
        for (int waited = 0; waited < 10000; waited += 50) {
            if (QFileInfo::exists(socketPath()))
                return true;
            if (m_daemon->state() == QProcess::NotRunning)
                break;
            QThread::msleep(50);
        }
        *error = QStringLiteral("pcscd did not open its socket: %1").arg(QString::fromLocal8Bit(m_daemon->readAll()));
        return false;
    }

    void stop()
    {
        if (!m_daemon)
            return;
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(5000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(5000);
        }
        m_daemon.reset();
        QFile::remove(socketPath());
    }

    bool insertCard(const QString &atrHex, int slot = 0)
    {
        removeCard(slot);
        m_cards[slot] = std::make_unique<QProcess>();
        m_cards[slot]->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_cards[slot]->start(QStringLiteral(ORVANE_BINARY_DIR "/tests/common/smartcard/orvane-test-virtual-card"),
                             {"--port", QString::number(m_port + slot), "--atr", atrHex});
        return m_cards[slot]->waitForStarted(5000);
    }

    void removeCard(int slot = 0)
    {
        if (!m_cards[slot])
            return;
        m_cards[slot]->kill();
        m_cards[slot]->waitForFinished(5000);
        m_cards[slot].reset();
    }

    QString daemonOutput() { return m_daemon ? QString::fromLocal8Bit(m_daemon->readAll()) : QString(); }

private:
    static int freePortPair()
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            QTcpServer first;
            if (!first.listen(QHostAddress::Any, 0))
                continue;
            const int port = first.serverPort();
            QTcpServer second;
            if (port < 65535 && second.listen(QHostAddress::Any, quint16(port + 1)))
                return port;
        }
        return 0;
    }

    QTemporaryDir m_dir;
    bool m_private = false;
    QString m_runDir;
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QProcess> m_cards[2];
    int m_port = 0;
};
