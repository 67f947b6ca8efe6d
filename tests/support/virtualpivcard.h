#pragma once
// The virtual PIV card (tests/common/smartcard/virtualpivcard.cpp) in a vpcd reader of a
// PcscdFixture, for tests of the whole card stack: keys and certificates made here (RSA 2048 in
// the digital-signature slot 9C, P-256 in the authentication slot 9A), the card process with
// its control commands (removal, re-insertion, a delay per APDU, damaged commands, the PIN's
// retry counter) and the log of the APDUs it answered. And the environment that makes OpenSC,
// registered for p11-kit, the only middleware the hosts see.
//
// Single-threaded, like the test that owns it. Failures return false with a warning; a card
// that does not answer a command within 10 s counts as failed.

#include "cardscan.h"
#include "pcscdfixture.h"
#include "testcertificates.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

class VirtualPivCard
{
public:
    static constexpr const char *kPin = "123456";
    static constexpr const char *kAtr = "3b8880014f7276616e50495602";   // the card's default ATR
    static constexpr const char *kOpenScModule = "opensc-pkcs11.so";

    explicit VirtualPivCard(PcscdFixture &pcscd, int slot = 0) : m_pcscd(pcscd), m_slot(slot)
    {
        testcerts::CertificateSpec signing;
        signing.commonName = QStringLiteral("Ona Kortelė");
        signing.organisation = QStringLiteral("Orvane Test");
        signing.keyUsage = QStringLiteral("critical,nonRepudiation");
        m_signatureCertificate = testcerts::makeCertificate(m_signatureKey, signing);
        testcerts::CertificateSpec authentication;
        authentication.commonName = QStringLiteral("Ona Kortelė (auth)");
        authentication.organisation = QStringLiteral("Orvane Test");
        authentication.keyUsage = QStringLiteral("critical,digitalSignature");
        m_authenticationCertificate = testcerts::makeCertificate(m_authenticationKey, authentication);
    }
    ~VirtualPivCard() { stop(); }

    const QByteArray &signatureCertificate() const { return m_signatureCertificate; }            // 9C, RSA
    const QByteArray &authenticationCertificate() const { return m_authenticationCertificate; }  // 9A, EC
    QString readerName() const { return QStringLiteral("Virtual PCD 00 %1").arg(m_slot, 2, 10, QLatin1Char('0')); }
    QString logPath() const { return m_dir.filePath(QStringLiteral("apdu.log")); }

    // Starts the card in its reader and waits until PC/SC sees it.
    bool start()
    {
        stop();
        const QString files[] = {write("key-9a.der", m_authenticationKey.privateKeyPkcs8Der()),
                                 write("cert-9a.der", m_authenticationCertificate),
                                 write("key-9c.der", m_signatureKey.privateKeyPkcs8Der()),
                                 write("cert-9c.der", m_signatureCertificate)};
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->start(QStringLiteral(ORVANE_BINARY_DIR "/tests/common/smartcard/orvane-test-virtual-piv-card"),
                         {"--port", QString::number(m_pcscd.port() + m_slot), "--pin", kPin, "--log", logPath(),
                          "--key-9a", files[0], "--cert-9a", files[1], "--key-9c", files[2], "--cert-9c", files[3]});
        return m_process->waitForStarted(5000) && waitForPresence(true);
    }

    void stop()
    {
        if (!m_process)
            return;
        m_process->closeWriteChannel();   // the card ends when its input closes
        if (!m_process->waitForFinished(5000))
            m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
    }

    // Sends a control command and returns the card's answer line (empty on failure).
    QString command(const QString &line)
    {
        if (!m_process)
            return QString();
        m_process->write(line.toUtf8() + '\n');
        return waitForLine(line.section(QLatin1Char(' '), 0, 0));
    }

    bool remove() { return command(QStringLiteral("remove")) == QLatin1String("remove ok") && waitForPresence(false); }
    // Puts the card back when it is out (by remove() or by itself), once PC/SC has seen it go.
    bool insert()
    {
        if (command(QStringLiteral("state")) == QLatin1String("state removed")
            && (!waitForPresence(false) || command(QStringLiteral("insert")) != QLatin1String("insert ok")))
            return false;
        return waitForPresence(true);
    }
    // No delay, no damaged commands, no removal planned.
    bool clearFaults() { return command(QStringLiteral("clear-faults")) == QLatin1String("clear-faults ok"); }
    // -1 when the card did not answer.
    int triesLeft()
    {
        const QString answer = command(QStringLiteral("tries"));
        return answer.startsWith(QLatin1String("tries ")) ? answer.mid(6).toInt() : -1;
    }
    bool setTriesLeft(int tries)
    {
        return command(QStringLiteral("set-tries %1").arg(tries)).endsWith(QLatin1String(" ok"));
    }
    bool setPin(const QString &pin) { return command(QStringLiteral("set-pin ") + pin).endsWith(QLatin1String(" ok")); }
    bool setDelay(int ms) { return command(QStringLiteral("delay %1").arg(ms)).endsWith(QLatin1String(" ok")); }

    // The card's APDU log since the last call: "> command" and "< response" lines, lower-case hex.
    QStringList takeLog()
    {
        QFile log(logPath());
        if (!log.open(QIODevice::ReadOnly) || !log.seek(m_logRead))
            return {};
        const QByteArray text = log.readAll();
        m_logRead += text.size();
        return QString::fromLatin1(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The commands of a log from takeLog() whose INS is `ins` (lower-case hex), as hex.
    static QStringList commandsWithIns(const QStringList &log, const QString &ins)
    {
        QStringList commands;
        for (const QString &line : log) {
            if (line.startsWith(QLatin1String("> ")) && line.mid(4, 2) == ins)
                commands.append(line.mid(2));
        }
        return commands;
    }

    // Whether the app's PC/SC scan shows this reader with a card.
    bool present() const
    {
        for (const orvane::smartcard::ReaderReport &reader : orvane::smartcard::scanCardReaders().readers) {
            if (QString::fromStdString(reader.name) == readerName())
                return reader.cardRead;
        }
        return false;
    }

    bool waitForPresence(bool present, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        do {
            if (this->present() == present)
                return true;
            QThread::msleep(50);
        } while (!deadline.hasExpired());
        qWarning("the virtual PIV card was not %s within %d ms", present ? "seen" : "gone", timeoutMs);
        return false;
    }

    // OpenSC the only middleware of the hosts started from now on: registered for p11-kit as the
    // one module (for the user; root's p11-kit reads only the system registrations, where
    // SoftHSM2 is then pointed at an empty token folder), and a configuration of its own.
    static bool useOpenScOnly(const QString &folder)
    {
        const QString modules = QDir::home().filePath(QStringLiteral(".config/pkcs11/modules"));
        const QString tokens = folder + QLatin1String("/no-softhsm-tokens");
        if (!QDir().mkpath(modules) || !QDir().mkpath(tokens))
            return false;
        auto write = [](const QString &path, const QByteArray &text) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
        };
        const QString softhsmConf = folder + QLatin1String("/softhsm2.conf");
        const QString openscConf = folder + QLatin1String("/opensc.conf");
        if (!write(modules + QLatin1String("/opensc-pkcs11.module"), QByteArray("module: ") + kOpenScModule + '\n')
            || !write(modules + QLatin1String("/softhsm2.module"), "enable-in: orvane-no-program\n")
            || !write(modules + QLatin1String("/p11-kit-trust.module"), "enable-in: orvane-no-program\n")
            || !write(softhsmConf, "directories.tokendir = " + tokens.toUtf8() + "\nobjectstore.backend = file\n")
            || !write(openscConf, "app default {\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n"))
            return false;
        qputenv("SOFTHSM2_CONF", softhsmConf.toUtf8());
        qputenv("OPENSC_CONF", openscConf.toUtf8());
        return true;
    }

private:
    QString write(const char *name, const QByteArray &bytes)
    {
        QFile file(m_dir.filePath(QLatin1String(name)));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
        return file.fileName();
    }

    // The next output line starting with `word`; earlier lines (events) are passed over.
    QString waitForLine(const QString &word)
    {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            while (m_process->canReadLine()) {
                const QString line = QString::fromUtf8(m_process->readLine()).trimmed();
                if (line == word || line.startsWith(word + QLatin1Char(' ')))
                    return line;
            }
            if (m_process->state() != QProcess::Running)
                break;
            m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
        qWarning("the virtual PIV card did not answer \"%s\"", qPrintable(word));
        return QString();
    }

    PcscdFixture &m_pcscd;
    int m_slot;
    QTemporaryDir m_dir;
    testcerts::TestKey m_signatureKey{testcerts::KeyType::Rsa};
    testcerts::TestKey m_authenticationKey{testcerts::KeyType::Ec};
    QByteArray m_signatureCertificate;
    QByteArray m_authenticationCertificate;
    std::unique_ptr<QProcess> m_process;
    qint64 m_logRead = 0;   // how much of the APDU log takeLog() has returned
};
