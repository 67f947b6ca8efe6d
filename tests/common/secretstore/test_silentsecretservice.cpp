// Runs inside a private D-Bus session where a process owns the Secret Service's name but never
// answers: the program must find out quickly, remember it, and keep keys in the key file.
#include "shell/applicationidentity.h"
#include "state/appstate.h"
#include "secretprotector.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QtTest>

#include <unistd.h>

class TestSilentSecretService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keysGoToTheKeyFileWithoutLongWaits();
    void cleanupTestCase();

private:
    QProcess m_holder;
};

void TestSilentSecretService::initTestCase()
{
    QVERIFY2(!qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty(), "the wrapper must provide a session bus");
    m_holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-secrets-name")});
    QVERIFY(m_holder.waitForReadyRead(10000));   // it says when the name is its own
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")));
}

void TestSilentSecretService::keysGoToTheKeyFileWithoutLongWaits()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Secret Service did not answer")));
    QElapsedTimer clock;
    clock.start();
    const QString stored = AppState::protectSecret(QStringLiteral("device-secret"));
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(stored.startsWith(QLatin1String("dpapi:")));   // never stored in plain
    QCOMPARE(QByteArray::fromBase64(stored.mid(6).toLatin1()).at(4), 'F');
    QVERIFY(QFileInfo::exists(SecretProtector::keyFilePath()));

    // The silent service is remembered: later calls do not probe it again.
    clock.restart();
    for (int i = 0; i < 5; ++i)
        QCOMPARE(AppState::unprotectSecret(AppState::protectSecret(QStringLiteral("again"))), QStringLiteral("again"));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void TestSilentSecretService::cleanupTestCase()
{
    m_holder.kill();
    m_holder.waitForFinished(5000);
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    applyApplicationIdentity();
    if (application.arguments().contains(QStringLiteral("--hold-secrets-name"))) {
        // Owns the name, then never runs an event loop: every call to it goes unanswered.
        if (!QDBusConnection::sessionBus().registerService(QStringLiteral("org.freedesktop.secrets")))
            return 1;
        QTextStream(stdout) << "holding\n" << Qt::flush;
        ::sleep(120);
        return 0;
    }
    TestSilentSecretService test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_silentsecretservice.moc"
