// orvane-sign-mw-cli --diagnose against a real pcscd with virtual readers and a virtual token,
// and a SoftHSM2 token with a certificate: the readers with their ATR and driver, the PKCS#11
// tokens, and a daemon that does not answer reported as such.
#include "pcscdfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Path of the CLI under test, built by joining the build-directory macro and the suffix as
// adjacent string literals, so the macro must expand to a string literal.
const char kCli[] = ORVANE_BINARY_DIR "/mw/orvane-sign-mw-cli";
// The fixed module path is used both in the user's p11-kit registration and by pkcs11-tool; if the
// module is installed elsewhere, initTestCase fails at its tool steps.
const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
// The ATR put into the first virtual reader; the report must give it back verbatim in this
// lowercase hex form, and the driver that readersTokensAndDrivers expects is the one this ATR maps
// to.
const QString kTokenAtr = QStringLiteral("3bff9600008131fe4380318065b0846566fb120176");

// Outcome of one CLI run. exitCode stays -1 when the run timed out or crashed, so comparisons with
// 0 or 2 fail rather than passing on empty output.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the CLI with the given environment and waits up to 15 s. On timeout, or when the start
// itself fails, waitForFinished returns false and an empty Run comes back.
Run runCli(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QString::fromLatin1(kCli), arguments);
    Run run;
    if (!process.waitForFinished(15000)) {
        process.kill();
        // Waiting again after kill reaps the child before the QProcess goes out of scope.
        process.waitForFinished();
        return run;
    }
    // A crashed process is mapped to -1, so it can never match an expected exit code of 0.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Runs a setup tool with the inherited process environment, which includes the SOFTHSM2_CONF set
// in initTestCase. It logs stderr and returns false on a 30 s timeout or a nonzero exit.
bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    return true;
}

}  // namespace

class TestMwCliDiagnose : public QObject
{
    Q_OBJECT

private slots:
    // The order matters: the config and its token directory must exist before softhsm2-util
    // initialises the token, and the token must exist before pkcs11-tool writes the certificate to
    // it. qputenv makes every later child process, CLI and tools alike, use the same token store.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A SoftHSM2 token holding one certificate, registered for the user (root's p11-kit
        // takes the system registration, which SOFTHSM2_CONF points at the same token).
        QFile conf(m_dir.filePath("softhsm2.conf"));
        QVERIFY(QDir().mkpath(m_dir.filePath("tokens")));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // tokendir must already exist, hence the mkpath above. The file backend keeps the token as
        // files inside m_dir.
        conf.write("directories.tokendir = " + m_dir.filePath("tokens").toUtf8() + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        conf.close();
        qputenv("SOFTHSM2_CONF", conf.fileName().toUtf8());
        const QString modules = QDir::home().filePath(".config/pkcs11/modules");
        QVERIFY(QDir().mkpath(modules));
        QFile registration(modules + "/softhsm2.module");
        QVERIFY(registration.open(QIODevice::WriteOnly));
        // The registration goes into the real home directory, and nothing in this test removes it.
        registration.write(QByteArray("module: ") + kSoftHsm + '\n');
        registration.close();

        const QString certificate = m_dir.filePath("signer.der");
        // The private key stays in m_dir; only the DER certificate is written to the token.
        QVERIFY(runTool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                    "-keyout", m_dir.filePath("signer.key"), "-subj", "/O=Orvane Test/CN=Diagnostics Signer",
                                    "-days", "30", "-outform", "DER", "-out", certificate}));
        // --free takes the first free slot. The label is the one tokenNamed searches the report
        // for.
        QVERIFY(runTool("softhsm2-util", {"--init-token", "--free", "--label", "orvane-diag", "--pin", "1234", "--so-pin", "5678"}));
        // Writing a certificate object needs a user login with the PIN just set. Id 01 and label
        // signer are what the report is later checked against.
        QVERIFY(runTool("pkcs11-tool", {"--module", kSoftHsm, "--login", "--pin", "1234", "--write-object", certificate,
                                        "--type", "cert", "--id", "01", "--label", "signer"}));
    }

    // With the daemon down the PC/SC part says so, and the rest is still reported.
    void daemonThatDoesNotAnswer()
    {
        // Points the pcsc-lite client at a socket path inside m_dir where no daemon listens, so
        // context creation fails whatever pcscd runs on the machine.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PCSCLITE_CSOCK_NAME", m_dir.filePath("no-daemon/pcscd.comm"));
        const Run run = runCli({"--diagnose"}, environment);
        // A PC/SC failure is reported inside the JSON, not through the exit code.
        QCOMPARE(run.exitCode, 0);
        const QJsonObject report = QJsonDocument::fromJson(run.out).object();
        const QJsonObject pcsc = report.value("pcsc").toObject();
        // The default of true makes a missing key fail the comparison instead of passing as false.
        QCOMPARE(pcsc.value("daemonAnswers").toBool(true), false);
        QCOMPARE(pcsc.value("error").toString(), QStringLiteral("SCardEstablishContext failed with PC/SC code -2146435043"));
        QVERIFY2(pcsc.value("message").toString().contains("does not answer"), run.out.constData());
        QCOMPARE(pcsc.value("readers").toArray().size(), 0);
        // The PKCS#11 part is still filled in without PC/SC: the SoftHSM token is reached through
        // p11-kit.
        QVERIFY(!tokenNamed(report, "orvane-diag").isEmpty());
        const QJsonObject libraries = report.value("libraries").toObject();
        // Every library version string must be present even when PC/SC failed.
        for (const char *library : {"pcscLite", "p11Kit", "openSsl", "qt"})
            QVERIFY2(!libraries.value(library).toString().isEmpty(), library);
    }

    void readersTokensAndDrivers()
    {
        const QString reason = PcscdFixture::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        // The fixture is local, so its daemon and readers exist only for this test function.
        PcscdFixture pcscd;
        QString error;
        QVERIFY2(pcscd.start(true, &error), qPrintable(error));
        QVERIFY(pcscd.insertCard(kTokenAtr, 0));

        QJsonObject report;
        QJsonArray readers;
        // Until pcscd has seen the card the first reader shows none.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Each retry starts a fresh CLI run. report and readers are captured by reference,
                // so the checks below see the last attempt.
                const Run run = runCli({"--diagnose"});
                report = QJsonDocument::fromJson(run.out).object();
                readers = report.value("pcsc").toObject().value("readers").toArray();
                // The loop stops only when the exit code is 0, there are exactly two readers, and
                // the first one reports a card.
                return run.exitCode == 0 && readers.size() == 2 && readers.at(0).toObject().value("cardPresent").toBool();
            }(),
            15000);

        QCOMPARE(report.value("pcsc").toObject().value("daemonAnswers").toBool(), true);
        const QJsonObject token = readers.at(0).toObject();
        QCOMPARE(token.value("name").toString(), QStringLiteral("Virtual PCD 00 00"));
        QCOMPARE(token.value("atr").toString(), kTokenAtr);
        // The driver is looked up from the ATR; its id and its display name are checked
        // separately.
        QCOMPARE(token.value("driverId").toString(), QStringLiteral("rc-bit4id-tokenme-evo-ii"));
        QCOMPARE(token.value("driverName").toString(), QStringLiteral("RC Bit4id TokenME EVO II"));
        const QJsonObject empty = readers.at(1).toObject();
        QCOMPARE(empty.value("name").toString(), QStringLiteral("Virtual PCD 00 01"));
        QCOMPARE(empty.value("cardPresent").toBool(true), false);
        // Only the prefix is fixed; the numeric PC/SC code is not pinned here.
        QVERIFY2(empty.value("error").toString().startsWith("SCardConnect failed with PC/SC code -"),
                 qPrintable(empty.value("error").toString()));

        const QJsonObject softhsm = tokenNamed(report, "orvane-diag");
        QVERIFY(!softhsm.value("serial").toString().isEmpty());
        // A token initialised with a user PIN reports that login is required.
        QCOMPARE(softhsm.value("loginRequired").toBool(), true);
        QVERIFY(softhsm.value("flagNames").toArray().contains(QStringLiteral("tokenInitialized")));
        const QJsonArray certificates = softhsm.value("certificates").toArray();
        QCOMPARE(certificates.size(), 1);
        // The certificate was made with -subj O then CN; the report lists CN first, so the
        // expected text is the reverse of the -subj order.
        QCOMPARE(certificates.at(0).toObject().value("subject").toString(),
                 QStringLiteral("CN=Diagnostics Signer,O=Orvane Test"));
        QCOMPARE(certificates.at(0).toObject().value("label").toString(), QStringLiteral("signer"));
    }

    // Any argument other than --diagnose: exit code 2, nothing on stdout, and usage on stderr.
    void anyOtherArgumentIsRefused()
    {
        const Run run = runCli({"--list"});
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QVERIFY(run.err.startsWith("usage: orvane-sign-mw-cli --diagnose"));
    }

private:
    // Walks pkcs11.modules[].tokens[] and returns the first token whose label matches. It returns
    // an empty object when none does, so callers' isEmpty checks or field reads then fail.
    static QJsonObject tokenNamed(const QJsonObject &report, const QString &label)
    {
        for (const QJsonValue &module : report.value("pkcs11").toObject().value("modules").toArray()) {
            for (const QJsonValue &token : module.toObject().value("tokens").toArray()) {
                if (token.toObject().value("label").toString() == label)
                    return token.toObject();
            }
        }
        return QJsonObject();
    }

    // Holds the config, the token store, the key and the certificate for the whole test case. It
    // is removed when the object is destroyed.
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestMwCliDiagnose)
#include "test_mwclidiagnose.moc"
