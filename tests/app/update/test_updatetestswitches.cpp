// The updater's test switches, built twice from the same source: as development builds keep
// them (a local feed only on this computer, the test root only with that feed) and as release
// packaging compiles them out (every switch is off whatever the environment says).
#include "update/updatetestswitches.h"

#include <QTest>

class TestUpdateTestSwitches : public QObject
{
    Q_OBJECT
private slots:
    void switches_data();
    void switches();
};

void TestUpdateTestSwitches::switches_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("feed");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("localFeed");      // expected while compiled in
    QTest::addColumn<QStringList>("active");     // expected while compiled in
    // A plain-http loopback feed, which the rows expect to be taken as the local feed whenever the
    // flag is on.
    const QString local = QStringLiteral("http://127.0.0.1:8000/downloads/sign/desktop/win/next/stable/latest.json");
    const QString root = QStringLiteral("/tmp/root.pem");
    const QStringList all{"ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", "ORVANE_SIGN_UPDATE_FEED_URL", "ORVANE_SIGN_UPDATE_TEST_ROOT"};
    const QStringList flagOnly{"ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED"};
    QTest::newRow("nothing set") << "" << "" << "" << "" << QStringList();
    // With the flag "0", the feed and the root are both ignored, even though the "local http feed"
    // row accepts the same values.
    QTest::newRow("feed and root without the flag") << "0" << local << root << "" << QStringList();
    QTest::newRow("local http feed") << "1" << local << root << local << all;
    // The flag is read after trimming and regardless of case, so " YES " counts as on, as do "on"
    // and "true" below.
    QTest::newRow("local https feed, flag in capitals") << " YES " << "https://localhost:8443/latest.json" << root
                                                        << "https://localhost:8443/latest.json" << all;
    QTest::newRow("another host over https") << "on" << "https://updates.example.net/latest.json" << root << ""
                                             << flagOnly;
    QTest::newRow("another loopback address") << "1" << "http://127.0.0.2/latest.json" << root << "" << flagOnly;
    QTest::newRow("a host that starts like localhost") << "1" << "http://localhost.example.net/latest.json" << root
                                                       << "" << flagOnly;
    QTest::newRow("user information") << "1" << "http://user@127.0.0.1/latest.json" << root << "" << flagOnly;
    QTest::newRow("another scheme") << "1" << "ftp://127.0.0.1/latest.json" << root << "" << flagOnly;
    QTest::newRow("flag alone") << "true" << "" << root << "" << flagOnly;
    // The root variable is listed as active only when it is set and a local feed is accepted.
    QTest::newRow("local feed without a root") << "1" << local << "" << local
                                               << QStringList{"ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", "ORVANE_SIGN_UPDATE_FEED_URL"};
}

void TestUpdateTestSwitches::switches()
{
    QFETCH(QString, flag);
    QFETCH(QString, feed);
    QFETCH(QString, root);
    QFETCH(QString, localFeed);
    QFETCH(QStringList, active);
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED", flag.toUtf8());
    qputenv("ORVANE_SIGN_UPDATE_FEED_URL", feed.toUtf8());
    qputenv("ORVANE_SIGN_UPDATE_TEST_ROOT", root.toUtf8());
#if ORVANE_UPDATE_TEST_SWITCHES
    QVERIFY(UpdateTestSwitches::compiledIn());
#else
    QVERIFY(!UpdateTestSwitches::compiledIn());
    // A release build ignores the environment, so every getter must come back empty or false.
    localFeed.clear();
    active.clear();
#endif
    QCOMPARE(UpdateTestSwitches::localFeedUrl().toString(), localFeed);
    // The test root is expected only alongside an accepted local feed: in "another host over
    // https" the root is set, but testRootPath() stays empty.
    QCOMPARE(UpdateTestSwitches::testRootPath(), localFeed.isEmpty() ? QString() : root);
    QCOMPARE(UpdateTestSwitches::active(), active);
    // The flag heads every non-empty active list, so the allowance follows whether that list has
    // anything in it.
    QCOMPARE(UpdateTestSwitches::localFeedAllowed(), !active.isEmpty());
}

QTEST_GUILESS_MAIN(TestUpdateTestSwitches)
#include "test_updatetestswitches.moc"
