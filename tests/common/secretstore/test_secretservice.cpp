// Runs inside a private D-Bus session where gnome-keyring answers as the Secret Service.
#include "shell/applicationidentity.h"
#include "state/appstate.h"
#include "secretprotector.h"

#include <QtTest>

class TestSecretService : public QObject
{
    Q_OBJECT
private slots:
    void keyLivesInTheSecretService();
    void blobFromTheKeyFileKeeperStillReads();
    void secretServiceBlobNeverFallsBackToTheKeyFile();
};

// The stored string is "dpapi:" followed by base64, which is why mid(6) is used. Byte 4 of the
// decoded blob names the keeper: S for the Secret Service, F for the key file. No key file must
// appear.
void TestSecretService::keyLivesInTheSecretService()
{
    QVERIFY2(!qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty(), "the wrapper must provide a session bus");
    const QString stored = AppState::protectSecret(QStringLiteral("device-secret-ä"));
    QVERIFY(stored.startsWith(QLatin1String("dpapi:")));
    const QByteArray blob = QByteArray::fromBase64(stored.mid(6).toLatin1());
    QCOMPARE(blob.at(4), 'S');
    QVERIFY(!QFileInfo::exists(SecretProtector::keyFilePath()));
    QCOMPARE(AppState::unprotectSecret(stored), QStringLiteral("device-secret-ä"));
    // The same key is found again: a second blob decrypts too.
    QCOMPARE(AppState::unprotectSecret(AppState::protectSecret(QStringLiteral("x"))), QStringLiteral("x"));
}

void TestSecretService::blobFromTheKeyFileKeeperStillReads()
{
    // A blob written while no Secret Service answered keeps naming the key file.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // Both this process and the child get an address with no bus behind it. The parent's address
    // is restored after the child finishes.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    child.setProcessEnvironment(environment);
    // The child protects the text with no Secret Service reachable, so it falls back to the key
    // file.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--protect"), QStringLiteral("from-file")});
    QVERIFY(child.waitForFinished(20000));
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    const QString stored = QString::fromLatin1(child.readAllStandardOutput()).trimmed();
    // The blob names the key file.
    QCOMPARE(QByteArray::fromBase64(stored.mid(6).toLatin1()).at(4), 'F');
    // The parent can still decrypt it, with the real bus restored.
    QCOMPARE(AppState::unprotectSecret(stored), QStringLiteral("from-file"));
}

void TestSecretService::secretServiceBlobNeverFallsBackToTheKeyFile()
{
    const QString stored = AppState::protectSecret(QStringLiteral("kept-in-keyring"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    child.setProcessEnvironment(environment);
    // A Secret Service blob is decrypted in a child that cannot reach the bus.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--unprotect"), stored});
    QVERIFY(child.waitForFinished(20000));
    // The child prints an empty line: unprotect gives an empty string rather than trying the key
    // file.
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), QString());
}

// With --protect or --unprotect and one argument, the program prints the result and exits. This
// lets the tests run protection under another bus address. Otherwise it runs the tests.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // Both the child modes and the test run go through the same identity setup before any secret
    // is touched.
    applyApplicationIdentity();
    const QStringList arguments = application.arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--protect")) {
        QTextStream(stdout) << AppState::protectSecret(arguments.at(2)) << '\n';
        return 0;
    }
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--unprotect")) {
        QTextStream(stdout) << AppState::unprotectSecret(arguments.at(2)) << '\n';
        return 0;
    }
    TestSecretService test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_secretservice.moc"
