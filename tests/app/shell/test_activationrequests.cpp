// The activation and heartbeat bodies: device label, folder hash, capability flags, and the
// acceptance rule, checked against the stand-in's own shape check of what the service expects.
#include "shell/activationrequests.h"

#include "desktopbodycheck.h"

#include <QJsonArray>
#include <QTest>

// Each slot pairs with a _data table where one exists, so every row runs the same check with its
// own inputs.
class TestActivationRequests : public QObject
{
    Q_OBJECT

private slots:
    void deviceLabel_data();
    void deviceLabel();
    void localRootHashIgnoresLetterCase();
    void bodiesHaveTheServiceShape_data();
    void bodiesHaveTheServiceShape();
    void acceptance_data();
    void acceptance();
};

// Each row gives a raw host name and the label expected when the OS is "debian" and the
// architecture "x86_64".
void TestActivationRequests::deviceLabel_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");
    QTest::newRow("host") << QStringLiteral(" desk-7 ") << QStringLiteral("desk-7 debian-x86_64");
    QTest::newRow("no host") << QStringLiteral("  ") << QStringLiteral("debian-x86_64");
    // The host is 130 characters, so the joined label is 130 + 14 = 144 characters; the whole
    // label is cut to 120, which leaves only "h"s and drops the OS and architecture part entirely.
    QTest::newRow("long host cut to 120")
        << QString(130, QLatin1Char('h')) << QString(120, QLatin1Char('h'));
}

void TestActivationRequests::deviceLabel()
{
    QFETCH(QString, host);
    QFETCH(QString, expected);
    QCOMPARE(ActivationRequests::deviceLabel(host, QStringLiteral("debian"), QStringLiteral("x86_64")), expected);
}

void TestActivationRequests::localRootHashIgnoresLetterCase()
{
    // The two paths differ only in letter case, so lower-casing before hashing must make them
    // equal.
    const QString hash = ActivationRequests::localRootHash(QStringLiteral("/home/ona/Orvane Sign"));
    QCOMPARE(hash, ActivationRequests::localRootHash(QStringLiteral("/HOME/ona/orvane sign")));
    // SHA-256 of the UTF-8 bytes of the lower-cased path.
    QCOMPARE(ActivationRequests::localRootHash(QStringLiteral("ABC")),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // Lower-casing does not strip accents: "Ą" becomes "ą", not "a", so the two hashes must
    // differ.
    QVERIFY(ActivationRequests::localRootHash(QStringLiteral("/tmp/Ą")) !=
            ActivationRequests::localRootHash(QStringLiteral("/tmp/a")));
}

void TestActivationRequests::bodiesHaveTheServiceShape_data()
{
    QTest::addColumn<bool>("helper");
    QTest::newRow("helper missing") << false;
    QTest::newRow("helper available") << true;
}

// The same runtime state feeds both bodies, so the helper flag and mirror counts can be checked in
// each one.
void TestActivationRequests::bodiesHaveTheServiceShape()
{
    QFETCH(bool, helper);
    const QJsonObject runtime{{QStringLiteral("helperAvailable"), helper},
                              {QStringLiteral("pendingMirrorCount"), 3},
                              {QStringLiteral("failedMirrorCount"), 1}};
    // The code has spaces around it and must come back trimmed; the local_root_hash must equal
    // localRootHash of the same folder.
    const QJsonObject activation =
        ActivationRequests::activationBody(QStringLiteral("  ORV-1234-ABCD "), QStringLiteral("/srv/docs"), runtime);
    QCOMPARE(activationBodyProblems(activation), QStringList());
    QCOMPARE(activation.value(QLatin1String("activation_code")).toString(), QStringLiteral("ORV-1234-ABCD"));
    QCOMPARE(activation.value(QLatin1String("local_root_hash")).toString(),
             ActivationRequests::localRootHash(QStringLiteral("/srv/docs")));
    // The activation body has 18 capability flags and the heartbeat body 21; a new flag changes
    // these counts.
    QCOMPARE(activation.value(QLatin1String("capabilities")).toObject().size(), 18);
    QCOMPARE(activation.value(QLatin1String("capabilities")).toObject().value(QLatin1String("usb_bridge")).toBool(),
             helper);

    // The heartbeat reports the helper as the text "available" or "missing" and must never carry
    // the activation code.
    const QJsonObject heartbeat = ActivationRequests::heartbeatBody(QStringLiteral("/srv/docs"), runtime);
    QCOMPARE(heartbeatBodyProblems(heartbeat), QStringList());
    QCOMPARE(heartbeat.value(QLatin1String("helper_health")).toString(),
             helper ? QStringLiteral("available") : QStringLiteral("missing"));
    QCOMPARE(heartbeat.value(QLatin1String("pending_mirror_count")).toInt(), 3);
    QCOMPARE(heartbeat.value(QLatin1String("mirror_queue_failed_count")).toInt(), 1);
    const QJsonObject capabilities = heartbeat.value(QLatin1String("capabilities")).toObject();
    QCOMPARE(capabilities.size(), 21);
    QVERIFY(capabilities.value(QLatin1String("artifact_reveal_cancel")).toBool());
    QVERIFY(!heartbeat.contains(QLatin1String("activation_code")));
}

// Each row starts from a complete answer and breaks one field, so a refusal can be traced to that
// field alone.
void TestActivationRequests::acceptance_data()
{
    QTest::addColumn<QJsonObject>("response");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("refusal");
    const QJsonObject good{{QStringLiteral("ok"), true},
                           {QStringLiteral("device_id"), QStringLiteral("d")},
                           {QStringLiteral("device_secret"), QStringLiteral("s")},
                           {QStringLiteral("workspace_id"), QStringLiteral("w")}};
    // This fixed text is the refusal whenever the answer gives no usable message of its own.
    const QString refused = QStringLiteral("Aktyvacijos kodas atmestas.");
    QTest::newRow("complete") << good << true << QString();
    QJsonObject noOk = good;
    noOk.remove(QStringLiteral("ok"));
    QTest::newRow("without ok") << noOk << false << refused;
    QJsonObject numberId = good;
    numberId.insert(QStringLiteral("device_id"), 7);
    QTest::newRow("id not a string") << numberId << false << refused;
    QJsonObject emptySecret = good;
    emptySecret.insert(QStringLiteral("device_secret"), QString());
    QTest::newRow("empty secret") << emptySecret << false << refused;
    // An error.message that is text is passed on as the refusal instead of the fixed text.
    const QJsonObject withMessage{
        {QStringLiteral("ok"), false},
        {QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), QStringLiteral("Kodas nebegalioja.")}}}};
    QTest::newRow("refused with message") << withMessage << false << QStringLiteral("Kodas nebegalioja.");
    // A number in error.message is not used, so the fixed text is returned.
    const QJsonObject messageNotText{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), 5}}}};
    QTest::newRow("message not text") << messageNotText << false << refused;
}

void TestActivationRequests::acceptance()
{
    QFETCH(QJsonObject, response);
    QFETCH(bool, accepted);
    QFETCH(QString, refusal);
    QCOMPARE(ActivationRequests::isAcceptedActivation(response), accepted);
    // refusalMessage is checked only for rejected answers; an accepted one has no refusal to
    // compare.
    if (!accepted)
        QCOMPARE(ActivationRequests::refusalMessage(response), refusal);
}

QTEST_GUILESS_MAIN(TestActivationRequests)
#include "test_activationrequests.moc"
