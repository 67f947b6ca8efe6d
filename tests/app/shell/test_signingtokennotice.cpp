// The signing-token notice of the main window against a real pcscd with the virtual reader
// driver and virtual cards: which cards raise the notice, once per insertion, never while the
// device is activated or while an activation runs, and within two periods of the 4000 ms timer.
#include "pcscdfixture.h"
#include "webenginetesting.h"

#include "cardscan.h"
#include "shell/signappwindow.h"
#include "state/appstate.h"
#include "usb/signingtokenscanner.h"

#include "standinserver.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Exact text expected both as the body of the tray notification and as the visible status label,
// so any change to the window's wording must be copied here.
const QString kNotice = QStringLiteral(
    "Aptiktas Bit4ID parašo raktas. Aktyvuokite Orvane Sign šiame kompiuteryje – Bit4ID raktui reikia aktyvavimo, "
    "kad būtų sukurtas parašo sertifikatas.");
// ATRs given to the virtual readers as hex strings; the data rows expect this one and
// kOther3b9fAtr to raise the notice, and kEidAtr alone not to.
const QString kTokenAtr = QStringLiteral("3bff9600008131fe4380318065b0846566fb120176");
const QString kOther3b9fAtr = QStringLiteral("3b9f958131fe9f006646530400000000");
const QString kEidAtr = QStringLiteral("3b9d188131fc358031c0694d54434f53");

// How many readers pcscd shows and how many of them hold a readable card.
bool readersSeen(int readers, int cards)
{
    // The count goes up once for each reader whose cardRead is set. Both counts must match
    // exactly, so the same helper can also wait for a removal, as readersSeen(2, 0) does after a
    // card is taken out.
    const orvane::smartcard::CardScanReport report = orvane::smartcard::scanCardReaders();
    int read = 0;
    for (const orvane::smartcard::ReaderReport &reader : report.readers)
        read += reader.cardRead;
    return report.readersListed && int(report.readers.size()) == readers && read == cards;
}

QString visibleStatus(SignAppWindow &window)
{
    // Only the first label named "Subtitle" whose stylesheet holds that colour string decides the
    // result. When that label is hidden, or no such label exists, the result is an empty string,
    // which the no-notice rows compare against.
    for (QLabel *label : window.findChildren<QLabel *>(QStringLiteral("Subtitle"))) {
        if (label->styleSheet().contains(QLatin1String("#B42318")))
            return label->isHidden() ? QString() : label->text();
    }
    return QString();
}

// Lets the window run `scans` more scans of the card readers.
void letScansRun(SignAppWindow &window, int scans)
{
    // The target is counted from the scans already started, so callers need not know how many ran
    // before. The wait also requires that no scan is in flight, so the last scan's outcome has
    // been applied before the caller asserts. The timeout is 20 s.
    const int target = window.tokenScanner()->startedScans() + scans;
    QTRY_VERIFY_WITH_TIMEOUT(window.tokenScanner()->startedScans() >= target && !window.tokenScanner()->isRunning(), 20000);
}

}  // namespace

// Each test starts its own pcscd through m_pcscd and builds a fresh window. cleanup() empties both
// reader slots and deletes device.json, so no card or activation carries over into the next test.
class TestSigningTokenNotice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The whole suite is skipped when the fixture cannot run pcscd. Deleting device.json makes
        // each window start unactivated, which every test here needs, because an activated device
        // never scans.
        const QString reason = PcscdFixture::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QFile::remove(AppState::appStateDirectory() + QStringLiteral("/device.json"));
    }

    void cleanup()
    {
        // Both slots are emptied because the side-by-side row fills slot 1 as well.
        m_pcscd.removeCard(0);
        m_pcscd.removeCard(1);
        QFile::remove(AppState::appStateDirectory() + QStringLiteral("/device.json"));
    }

    void cardsInTheReaders_data()
    {
        // When virtualReaders is false, pcscd is started without the virtual readers and
        // readersSeen expects 0 readers and 0 cards.
        QTest::addColumn<bool>("virtualReaders");
        QTest::addColumn<QString>("firstCard");
        QTest::addColumn<QString>("secondCard");
        QTest::addColumn<bool>("notice");

        QTest::newRow("no reader") << false << QString() << QString() << false;
        QTest::newRow("reader without a card") << true << QString() << QString() << false;
        QTest::newRow("token ATR by its 14-digit prefix") << true << kTokenAtr << QString() << true;
        QTest::newRow("any 3b9f card counts as the token") << true << kOther3b9fAtr << QString() << true;
        QTest::newRow("Lithuanian eID alone") << true << kEidAtr << QString() << false;
        QTest::newRow("eID and token side by side") << true << kEidAtr << kTokenAtr << true;
    }

    void cardsInTheReaders()
    {
        QFETCH(bool, virtualReaders);
        QFETCH(QString, firstCard);
        QFETCH(QString, secondCard);
        QFETCH(bool, notice);

        QString error;
        QVERIFY2(m_pcscd.start(virtualReaders, &error), qPrintable(error));
        if (!firstCard.isEmpty())
            QVERIFY(m_pcscd.insertCard(firstCard, 0));
        if (!secondCard.isEmpty())
            QVERIFY(m_pcscd.insertCard(secondCard, 1));
        // For example, "eID and token side by side" gives 1 + 1 = 2. The wait happens before the
        // window exists, so its first scans already see the final reader state.
        const int cards = int(!firstCard.isEmpty()) + int(!secondCard.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(readersSeen(virtualReaders ? 2 : 0, cards), 10000);

        SignAppWindow window;
        // A 100 ms tick keeps the three scans short. The timer must already be running after
        // construction because the device is not activated.
        window.tokenNoticeTimer()->setInterval(100);
        QVERIFY(window.tokenNoticeTimer()->isActive());
        QSignalSpy tray(&window, &SignAppWindow::requestTrayNotification);
        // Three scans in an unchanged reader state still have to yield exactly one notice (or
        // none), so this also checks that the notice is not repeated on every tick.
        letScansRun(window, 3);

        QCOMPARE(tray.count(), notice ? 1 : 0);
        if (notice) {
            QCOMPARE(tray.at(0).at(0).toString(), QStringLiteral("Orvane Sign aktyvavimas"));
            QCOMPARE(tray.at(0).at(1).toString(), kNotice);
            // Besides notifying, the window switches to the activation page and shows the same
            // text as its status.
            QCOMPARE(window.currentPage(), SignAppWindow::Page::Activation);
            QCOMPARE(visibleStatus(window), kNotice);
        } else {
            QCOMPARE(visibleStatus(window), QString());
        }
    }

    // A token left in the reader is announced once; taken out and put back, it is announced again.
    void reinsertedTokenIsAnnouncedAgain()
    {
        QString error;
        QVERIFY2(m_pcscd.start(true, &error), qPrintable(error));
        SignAppWindow window;
        window.tokenNoticeTimer()->setInterval(100);
        QSignalSpy tray(&window, &SignAppWindow::requestTrayNotification);

        QVERIFY(m_pcscd.insertCard(kTokenAtr));
        QTRY_COMPARE_WITH_TIMEOUT(tray.count(), 1, 10000);
        // Five further scans with the token still present must not announce it again.
        letScansRun(window, 5);
        QCOMPARE(tray.count(), 1);

        m_pcscd.removeCard();
        // Waiting for pcscd to report no card, then two scans, makes sure the window has seen the
        // removal; seeing the removal alone must not notify.
        QTRY_VERIFY_WITH_TIMEOUT(readersSeen(2, 0), 10000);
        letScansRun(window, 2);
        QCOMPARE(tray.count(), 1);

        QVERIFY(m_pcscd.insertCard(kTokenAtr));
        // After reinsertion the count reaches 2, and three more scans keep it at 2.
        QTRY_COMPARE_WITH_TIMEOUT(tray.count(), 2, 10000);
        letScansRun(window, 3);
        QCOMPARE(tray.count(), 2);
    }

    // The notice arrives within two periods of the real timer after the token is inserted.
    void noticeWithinTwoTimerPeriods()
    {
        QString error;
        QVERIFY2(m_pcscd.start(true, &error), qPrintable(error));
        SignAppWindow window;
        // The real 4000 ms interval is kept here, and the 8000 ms wait equals two periods. The
        // logged delay is only informational and is not asserted.
        QCOMPARE(window.tokenNoticeTimer()->interval(), 4000);
        QSignalSpy tray(&window, &SignAppWindow::requestTrayNotification);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(m_pcscd.insertCard(kTokenAtr));
        QTRY_COMPARE_WITH_TIMEOUT(tray.count(), 1, 8000);
        qInfo("notice after %lld ms", clock.elapsed());
        QCOMPARE(window.currentPage(), SignAppWindow::Page::Activation);
    }

    // Once the device is activated the readers are not looked at any more, token or not.
    void activatedDeviceNeverScans()
    {
        QString error;
        QVERIFY2(m_pcscd.start(true, &error), qPrintable(error));
        QVERIFY(m_pcscd.insertCard(kTokenAtr));
        QTRY_VERIFY_WITH_TIMEOUT(readersSeen(2, 1), 10000);

        SignAppWindow window;
        window.tokenNoticeTimer()->setInterval(100);
        QSignalSpy tray(&window, &SignAppWindow::requestTrayNotification);
        // Activation uses placeholder identifiers and a local root under the home directory;
        // afterwards the scan timer must be stopped.
        window.appState()->applyActivation(QJsonObject{{QStringLiteral("device_id"), QStringLiteral("device-t")},
                                                       {QStringLiteral("device_secret"), QStringLiteral("secret-t")},
                                                       {QStringLiteral("workspace_id"), QStringLiteral("workspace-t")}},
                                           QDir::home().filePath(QStringLiteral("Dokumentai")));
        QVERIFY(window.appState()->isActivated());
        QVERIFY(!window.tokenNoticeTimer()->isActive());
        // A tick that was already queued does not scan either.
        QVERIFY(QMetaObject::invokeMethod(window.tokenNoticeTimer(), "timeout"));
        QTest::qWait(500);
        QCOMPARE(window.tokenScanner()->startedScans(), 0);
        QCOMPARE(tray.count(), 0);
    }

    // A token put in while the activation flow waits for the service is announced only once
    // that flow has ended and a later scan still finds it.
    void noNoticeWhileActivationRuns()
    {
        QString error;
        QVERIFY2(m_pcscd.start(true, &error), qPrintable(error));
        StandinServer service;
        QVERIFY2(WebEngineTesting::listenOnServicePort(service), qPrintable(service.errorString()));
        qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
        qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
        // Queues a no_answer fault for the activate endpoint, so the request hangs until the 3000
        // ms request timeout set below and the activation stays running meanwhile.
        service.queueFault({QStringLiteral("no_answer"), 0, QStringLiteral("/sign/api/v1/installs/activate"), 1,
                            QString(), 0});

        SignAppWindow window;
        window.tokenNoticeTimer()->setInterval(100);
        window.setRequestTimeout(3000);
        QSignalSpy tray(&window, &SignAppWindow::requestTrayNotification);
        QSignalSpy finished(&window, &SignAppWindow::activationFinished);
        window.findChild<QLineEdit *>(QStringLiteral("ActivationCode"))->setText(QStringLiteral("ORV-WAITS"));
        window.startActivation();
        QVERIFY(window.isActivationRunning());
        QVERIFY(m_pcscd.insertCard(kTokenAtr));
        QTRY_VERIFY_WITH_TIMEOUT(readersSeen(2, 1), 10000);
        // 500 ms covers several 100 ms ticks while the token is present and the activation is
        // still running; none of them may notify.
        QTest::qWait(500);
        QVERIFY(window.isActivationRunning());
        QCOMPARE(tray.count(), 0);

        QVERIFY(finished.wait(10000));
        // The activation ends with false after the timeout. Because the token is still inserted, a
        // later scan must then announce it exactly once, with the usual text.
        QCOMPARE(finished.first().first().toBool(), false);
        QTRY_COMPARE_WITH_TIMEOUT(tray.count(), 1, 10000);
        QCOMPARE(tray.at(0).at(1).toString(), kNotice);
    }

private:
    // Owns the pcscd process and its virtual cards for the test that is running.
    PcscdFixture m_pcscd;
};

QTEST_MAIN(TestSigningTokenNotice)
#include "test_signingtokennotice.moc"
