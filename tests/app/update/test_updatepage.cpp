// The stand-in's web application drives the updater through the real web host and bridge:
// its buttons check, download and show each status the updater publishes, up to "ready"; a
// newer installer with another signer ends in "verify_failed" with nothing left on disk; the
// page's own feed controls publish a broken variant and an older version, which the updater
// refuses with their reasons; the test switches in effect show as a badge.
#include "updatetesting.h"
#include "webenginetesting.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"

#include <QTemporaryDir>

using namespace WebEngineTesting;
using namespace UpdateTesting;

namespace {
}

class TestUpdatePage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void buttonsDriveTheUpdater();

private:
    QString pageState() { return runJs(m_widget->page(), QStringLiteral("document.body.dataset.update || ''")).toString(); }
    QString text(const char *id)
    {
        return runJs(m_widget->page(), QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id))).toString();
    }
    QStringList enabledButtons()
    {
        return runJs(m_widget->page(), QStringLiteral("Array.prototype.filter.call(document.querySelectorAll("
                                                      "'#updates button[data-action]'), function (b) { return !b.disabled; })"
                                                      ".map(function (b) { return b.dataset.action; })"))
            .toStringList();
    }
    void click(const char *id)
    {
        runJs(m_widget->page(), QStringLiteral("document.getElementById('%1').click(); true").arg(QLatin1String(id)));
    }
    // The page offers only the updater's next action as a button; a check from any other state
    // comes from the tray, which calls the same updater method as the page's bridge call.
    void checkFromTray() { runJs(m_widget->page(), QStringLiteral("window.orvaneSign.checkForUpdates(); true")); }
    // Fills the stand-in's feed controls on the page and publishes.
    void publishFromPage(const QString &version, const QString &variant)
    {
        runJs(m_widget->page(), QStringLiteral("document.getElementById('update-version-input').value = '%1';"
                                               "document.getElementById('update-variant').value = '%2'; true")
                                    .arg(version, variant));
        click("update-publish");
        const QString published = QStringLiteral("Skelbiama %1 (%2)").arg(version, variant);
        QVERIFY2(waitFor([&] { return text("update-feed-status") == published; }, 30000), qPrintable(text("update-feed-status")));
    }

    QTemporaryDir m_temp;
    StandinServer m_server;
    AppState *m_state = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    UpdateManager *m_updater = nullptr;
    WebView2Widget *m_widget = nullptr;
};

void TestUpdatePage::initTestCase()
{
    QVERIFY2(listenOnServicePort(m_server), qPrintable(m_server.errorString()));
    QString error;
    QVERIFY(m_server.setUpdateFolder(m_temp.filePath(QStringLiteral("feed"))));
    QVERIFY2(m_server.publishUpdate(QStringLiteral("valid"), QStringLiteral("0.3.0"), 96 * 1024, &error), qPrintable(error));
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", "1");
    qputenv("ORVANE_SIGN_UPDATE_FEED_URL", (m_server.origin() + StandinServer::updateFeedPath()).toUtf8());
    qputenv("ORVANE_SIGN_UPDATE_TEST_ROOT", m_server.updateTestRoot().toUtf8());
    clearUpdates();

    m_state = new AppState(this);
    m_policy = new SignUrlPolicy(QString(), this);
    m_bridge = new DesktopBridge(m_state, nullptr, m_policy, this);
    m_updater = new UpdateManager(nullptr);
    m_bridge->setUpdateManager(m_updater);
    m_widget = new WebView2Widget(m_policy, m_state, m_bridge);
    m_widget->resize(900, 700);
    m_widget->show();
    QSignalSpy completed(m_widget, &WebView2Widget::navigationCompleted);
    m_widget->navigateTo(QUrl(kServicePage));
    QVERIFY(waitFor([&] { return m_widget->isReady() && !completed.isEmpty() && completed.last().value(0).toBool(); }, 15000));
}

void TestUpdatePage::cleanupTestCase()
{
    delete m_widget;
    delete m_updater;
}

void TestUpdatePage::buttonsDriveTheUpdater()
{
    // The page asked for the status when it loaded.
    QVERIFY(waitFor([&] { return pageState() == QLatin1String("idle"); }, 10000));
    QCOMPARE(enabledButtons(), QStringList{"check"});
    QCOMPARE(runJs(m_widget->page(), QStringLiteral("document.getElementById('update-test-switches').hidden")).toBool(), false);
    QCOMPARE(text("update-test-switches"), QStringLiteral("Bandymų jungikliai: ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED, "
                                                          "ORVANE_SIGN_UPDATE_FEED_URL, ORVANE_SIGN_UPDATE_TEST_ROOT"));

    click("update-check");
    QVERIFY(waitFor([&] { return pageState() == QLatin1String("available"); }, 20000));
    QCOMPARE(text("update-message"), QStringLiteral("Prieinamas Orvane Sign 0.3.0 naujinimas."));
    QCOMPARE(text("update-version"), QStringLiteral("(0.2.5 → 0.3.0)"));
    QCOMPARE(enabledButtons(), QStringList{"download"});

    click("update-download");
    QVERIFY(waitFor([&] { return pageState() == QLatin1String("ready"); }, 60000));
    QCOMPARE(text("update-message"), QStringLiteral("Orvane Sign 0.3.0 naujinimas paruoštas diegti."));
    QCOMPARE(enabledButtons(), QStringList{"install"});
    // Every step reached the page as an update-status event, in order.
    const QStringList states =
        runJs(m_widget->page(), QStringLiteral("window.standinPage.events.filter(function (e) { return e.type === "
                                               "'orvane-sign-update-status'; }).map(function (e) { return e.detail.status.state; })"
                                               ".filter(function (s, i, all) { return i === 0 || all[i - 1] !== s; })"))
            .toStringList();
    QCOMPARE(states, (QStringList{"checking", "available", "downloading", "verifying", "ready"}));

    // A newer installer signed by somebody else: refused, and nothing stays in the updates folder.
    QString error;
    QVERIFY2(m_server.publishUpdate(QStringLiteral("other_signer"), QStringLiteral("0.3.1"), 96 * 1024, &error), qPrintable(error));
    checkFromTray();
    QVERIFY(waitFor([&] { return pageState() == QLatin1String("available"); }, 20000));
    QCOMPARE(text("update-message"), QStringLiteral("Prieinamas Orvane Sign 0.3.1 naujinimas."));
    click("update-download");
    QVERIFY(waitFor([&] { return pageState() == QLatin1String("verify_failed"); }, 60000));
    QVERIFY(text("update-message").startsWith(QStringLiteral("Naujinimo skaitmeninis parašas nepatikimas. Diegimas sustabdytas.")));
    QCOMPARE(updateFiles(), QStringList());

    // The page's feed controls: a newer installer time-stamped by a foreign authority.
    publishFromPage(QStringLiteral("0.3.2"), QStringLiteral("foreign_timestamp"));
    checkFromTray();
    QVERIFY(waitFor([&] { return pageState() == QLatin1String("available"); }, 20000));
    click("update-download");
    QVERIFY(waitFor([&] { return pageState() == QLatin1String("verify_failed"); }, 60000));
    QVERIFY2(text("update-message").startsWith(QStringLiteral("Naujinimo skaitmeninis parašas nepatikimas. Diegimas "
                                                              "sustabdytas. time stamp not verified")),
             qPrintable(text("update-message")));
    QCOMPARE(updateFiles(), QStringList());

    // An older version than the ones already seen is refused.
    publishFromPage(QStringLiteral("0.2.9"), QStringLiteral("valid"));
    checkFromTray();
    QVERIFY(waitFor([&] { return text("update-message").startsWith(QStringLiteral("Naujinimo manifestas atmestas")); }, 20000));
    QCOMPARE(text("update-message"), QStringLiteral("Naujinimo manifestas atmestas: older than a version already seen (0.3.2)"));
}

ORVANE_WEBENGINE_TEST_MAIN(TestUpdatePage)
#include "test_updatepage.moc"
