// The QML window driven in-process: its bindings for each kind of request, whole runs with
// keys and clicks checked against the exact frames the bridge writes, and a window that
// cannot be created.
#include "eventcapture.h"
#include "pinbridge.h"
#include "qmlprompt.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace orvane::pinprompt;

namespace {

// Unlike the Native cancel in the start-up tests, the QML cancel carries no backend field.
const QByteArray kQmlCancel = "{\"reason\":\"user_cancelled\"}";

// Frames are compared byte for byte, so the field order here must match what the bridge writes.
// For example, qmlResult(5, false) gives "pinLength":5 and "highRiskRequested":false.
QByteArray qmlResult(int length, bool highRisk)
{
    return "{\"pinEncoding\":\"raw-next\",\"pinLength\":" + QByteArray::number(length)
        + ",\"highRiskRequested\":" + (highRisk ? "true" : "false") + ",\"pinFrameTag\":\"secret/pin\"}";
}

// This is the single frame expected when a remote NFC code is confirmed with the submit button.
QByteArray confirmFrame()
{
    return frame(promptEvent("remote-nfc-verification-confirm", "verification/confirm", "{\"confirmed\":true}"));
}

// runQmlPrompt creates its window itself and hands the test no pointer, so the prompt is found by
// object name among the visible top-level windows. Returns nullptr when it is not shown yet.
QQuickWindow *shownPrompt()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        auto *prompt = qobject_cast<QQuickWindow *>(window);
        if (prompt && prompt->isVisible() && prompt->objectName() == QLatin1String("pinPromptWindow"))
            return prompt;
    }
    return nullptr;
}

// Looks first under the window and then under its content item, so an item is found in either
// object tree.
QQuickItem *item(QQuickWindow *window, const QString &name)
{
    QQuickItem *found = window->findChild<QQuickItem *>(name);
    return found ? found : window->contentItem()->findChild<QQuickItem *>(name);
}

// Any name other than Return or Enter maps to Escape.
Qt::Key keyNamed(const QString &name)
{
    if (name == QLatin1String("Return"))
        return Qt::Key_Return;
    if (name == QLatin1String("Enter"))
        return Qt::Key_Enter;
    return Qt::Key_Escape;
}

// Steps: "type:TEXT" types into the focused item, "key:NAME" presses a key, "click:NAME"
// clicks an item by object name, "close" closes the window, "open" checks the window still
// shows and nothing was written yet.
void runSteps(QQuickWindow *window, const QStringList &steps, const EventCapture &events)
{
    // Input is sent only after the window is exposed, so the first key or click is not dropped.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    for (const QString &step : steps) {
        // Takes everything after the first colon, later colons included; for example, "type:a:b"
        // yields "a:b".
        const QString argument = step.section(QLatin1Char(':'), 1);
        if (step.startsWith(QLatin1String("type:"))) {
            // For ASCII the Qt key code equals the upper-case code point (Key_A is 'A', Key_1 is
            // '1'), so '1' sends Key_1 with text "1". Other characters, such as 'š', go as
            // Key_unknown carrying only their text.
            for (const QChar c : argument)
                QTest::sendKeyEvent(QTest::Click, window,
                                    c.unicode() < 0x80 ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown,
                                    QString(c), Qt::NoModifier);
        } else if (step.startsWith(QLatin1String("key:"))) {
            QTest::keyClick(window, keyNamed(argument));
        } else if (step.startsWith(QLatin1String("click:"))) {
            QQuickItem *target = item(window, argument);
            QVERIFY2(target && target->isVisible(), qPrintable(argument));
            // QTest::mouseClick on a window takes window coordinates, so the item's centre is
            // mapped to the scene first.
            const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        } else if (step == QLatin1String("close")) {
            window->close();
        } else if (step == QLatin1String("open")) {
            // The 20 ms wait lets any queued handling of the previous step run before checking
            // that the window stayed up and that nothing was written.
            QTest::qWait(20);
            QVERIFY(window->isVisible());
            QVERIFY(events.bytes().isEmpty());
        }
    }
}

}  // namespace

class TestQmlPinPrompt : public QObject {
    Q_OBJECT

private slots:
    // Runs once before every test; bindsTheRequest later checks the application name, version,
    // organization and style present after loading.
    void initTestCase()
    {
        applyQmlApplicationIdentity();
    }

    void bindsTheRequest_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<QString>("actionText");
        QTest::addColumn<QString>("titleText");
        QTest::addColumn<bool>("pinShown");
        QTest::addColumn<QString>("placeholder");
        QTest::addColumn<bool>("passwordEcho");
        QTest::addColumn<bool>("highRiskShown");
        QTest::addColumn<QString>("code");   // shown code; empty when the panel is hidden
        QTest::addColumn<bool>("fewTriesShown");

        // A missing request and a non-JSON one both fall back to the signing defaults with the PIN
        // field shown and masked.
        QTest::newRow("no request gives the defaults")
            << QByteArray() << "signing" << "Pasirašyti" << "Orvane Sign" << true << "PIN" << true << false << QString()
            << false;
        QTest::newRow("not JSON gives the defaults")
            << QByteArray("\x01{nope") << "signing" << "Pasirašyti" << "Orvane Sign" << true << "PIN" << true << false
            << QString() << false;
        QTest::newRow("authentication in payload")
            << J("{'id':'r','payload':{'purpose':'authentication'}}") << "authentication"
            << "Prisijungti" << "Orvane Sign" << true << "PIN" << true << false << QString() << false;
        // CAN entry shows the placeholder "CAN" and does not use password echo, so the typed
        // digits stay visible.
        QTest::newRow("CAN entry")
            << J("{'purpose':'can'}") << "can" << "Registruoti" << "Orvane Sign kortelės registracija"
            << true << "CAN" << false << false << QString() << false;
        QTest::newRow("high risk allowed")
            << J("{'payload':{'highRiskAllowed':true}}") << "signing" << "Pasirašyti" << "Orvane Sign"
            << true << "PIN" << true << true << QString() << false;
        // For remote NFC the PIN field and the high-risk checkbox are hidden even though
        // highRiskAllowed is true; only the code panel shows.
        QTest::newRow("remote NFC")
            << J("{'payload':{'purpose':'remote_nfc_auth','verificationCode':'482913','highRiskAllowed':true}}")
            << "remote_nfc_auth" << "Prisijungti" << "Orvane Sign" << false << "PIN" << true << false << "482913"
            << false;
        // verificationOnly alone hides the PIN field and, with no code given, the panel shows
        // "----".
        QTest::newRow("verification only without a code")
            << J("{'payload':{'verificationOnly':true}}") << "signing" << "Prisijungti" << "Orvane Sign"
            << false << "PIN" << true << false << "----" << false;
        QTest::newRow("few tries left")
            << J("{'payload':{'fewTriesLeft':true,'highRiskAllowed':true}}") << "signing" << "Pasirašyti"
            << "Orvane Sign" << true << "PIN" << true << true << QString() << true;
        // The few-tries warning is hidden for remote NFC, where no PIN field is shown.
        QTest::newRow("few tries left, remote NFC")
            << J("{'payload':{'fewTriesLeft':true,'purpose':'remote_nfc_auth'}}") << "remote_nfc_auth" << "Prisijungti"
            << "Orvane Sign" << false << "PIN" << true << false << "----" << false;
    }

    void bindsTheRequest()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, pinShown);
        QFETCH(QString, code);
        EventCapture events;
        // The bridge writes into the capture's descriptor; the final empty check shows that
        // loading and binding alone never emit an event.
        PinBridge bridge(events.fd());
        bridge.setRequestJson(QString::fromUtf8(request));
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadPromptWindow(engine, &bridge, promptComponentUrl());
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Orvane Sign PIN"));
        QCOMPARE(QQuickStyle::name(), QStringLiteral("Fusion"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Orvane PIN Prompt"));
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("0.1.0-s34"));
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Quorvent"));
        QVERIFY(window->flags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(window->color(), QColor("#F8FAF9"));
        QTEST(window->property("purpose").toString(), "purpose");
        QTEST(window->property("actionText").toString(), "actionText");
        QTEST(window->property("titleText").toString(), "titleText");

        QQuickItem *pinField = item(window, "pinField");
        QCOMPARE(pinField->isVisible(), pinShown);
        QTEST(pinField->property("placeholderText").toString(), "placeholder");
        QTEST(pinField->property("echoMode").toInt() == 2 /* TextInput.Password */, "passwordEcho");
        QTEST(item(window, "highRisk")->isVisible(), "highRiskShown");
        QTEST(item(window, "fewTriesLabel")->isVisible(), "fewTriesShown");
        QCOMPARE(item(window, "fewTriesLabel")->property("text").toString(),
                 QStringLiteral("Liko nedaug bandymų. Suklydus PIN gali būti užblokuotas."));
        // The verification panel is visible exactly when the row gives a code.
        QCOMPARE(item(window, "verificationDetails")->isVisible(), !code.isEmpty());
        if (!code.isEmpty())
            QCOMPARE(item(window, "verificationCode")->property("text").toString(), code);
        // The submit button's label follows the window's actionText, which the rows vary by
        // purpose.
        QCOMPARE(item(window, "submitButton")->property("text").toString(), window->property("actionText").toString());
        QCOMPARE(item(window, "signWord")->property("color").value<QColor>(), QColor("#D97706"));
        QCOMPARE(item(window, "logo")->property("status").toInt(), 1 /* Image.Ready */);
        QVERIFY(events.bytes().isEmpty());
    }

    void composesTheDetailLines()
    {
        EventCapture events;
        PinBridge bridge(events.fd());
        // providerLabel is empty here, and providerText still comes out as "USB eID". certText and
        // tokenText join their parts with " · ", and the serial suffix is shown after "…".
        bridge.setRequestJson(QString::fromUtf8(
            J("{'payload':{'origin':'https://e.example','displayName':'Vardenis','certificateLabel':'Parašas',"
              "'issuer':'RCSC','validTo':'2027-01-31','providerLabel':'','tokenLabel':'eID','tokenModel':'IDEMIA',"
              "'tokenSerialSuffix':'0042','timeoutSeconds':60}}")));
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadPromptWindow(engine, &bridge, promptComponentUrl());
        QVERIFY(window);
        QCOMPARE(window->property("originText").toString(), QStringLiteral("https://e.example"));
        QCOMPARE(window->property("subjectText").toString(), QStringLiteral("Vardenis"));
        QCOMPARE(window->property("providerText").toString(), QStringLiteral("USB eID"));
        QCOMPARE(window->property("certText").toString(), QStringLiteral("Parašas · RCSC · galioja iki 2027-01-31"));
        QCOMPARE(window->property("tokenText").toString(), QStringLiteral("eID · IDEMIA · …0042"));
        QCOMPARE(window->property("timeoutText").toString(), QStringLiteral("Galioja 60 s"));
    }

    void showsRequestTextsAsPlainText()
    {
        EventCapture events;
        PinBridge bridge(events.fd());
        // Request strings here carry markup; the checks below show they are shown as characters
        // and never rendered.
        bridge.setRequestJson(QString::fromUtf8(
            J("{'payload':{'origin':'<img src=\\'http://127.0.0.1:9/x.png\\'>','displayName':'<b>x</b>',"
              "'certificateLabel':'<i>c</i>','tokenLabel':'<u>t</u>','highRiskAllowed':true,"
              "'highRiskWarning':'<a href=\\'x\\'>w</a>'}}")));
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadPromptWindow(engine, &bridge, promptComponentUrl());
        QVERIFY(window);
        // originText keeps the markup verbatim, so it is the label's PlainText format that stops
        // the tag from being drawn or its image fetched.
        QCOMPARE(window->property("originText").toString(), QStringLiteral("<img src=\"http://127.0.0.1:9/x.png\">"));
        // Every label that shows request text must use PlainText.
        for (const char *name : {"originLabel", "subjectLabel", "certLabel", "tokenLabel", "highRiskText"}) {
            QQuickItem *label = item(window, name);
            QVERIFY2(label, name);
            QVERIFY2(label->property("textFormat").toInt() == 0 /* Text.PlainText */, name);
        }
    }

    void runWritesOneEvent_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("four digits and Enter")
            << QByteArray() << QStringList{"type:1234", "key:Return"} << resultFrames(qmlResult(4, false), "1234");
        // 'š' is two UTF-8 bytes (C5 A1), so "12š4" gives pinLength 5: lengths count bytes, not
        // characters.
        QTest::newRow("non-ASCII letter counts its UTF-8 bytes")
            << QByteArray() << QStringList{QStringLiteral("type:12š4"), "click:submitButton"}
            << resultFrames(qmlResult(5, false), "12\xC5\xA1" "4");
        // Return on an empty field writes nothing (checked by "open"); typing "5" and pressing
        // Enter then submits a 1-byte PIN.
        QTest::newRow("empty field: Enter does nothing")
            << QByteArray() << QStringList{"key:Return", "open", "type:5", "key:Enter"}
            << resultFrames(qmlResult(1, false), "5");
        QTest::newRow("Atšaukti cancels") << QByteArray() << QStringList{"type:12", "click:cancelButton"}
                                          << cancelFrame(kQmlCancel);
        // Closing the window writes the same cancel as the cancel button.
        QTest::newRow("closing the window cancels") << QByteArray() << QStringList{"type:12", "close"}
                                                    << cancelFrame(kQmlCancel);
        QTest::newRow("high risk ticked")
            << J("{'payload':{'highRiskAllowed':true}}")
            << QStringList{"type:2468", "click:highRisk", "click:submitButton"} << resultFrames(qmlResult(4, true), "2468");
        QTest::newRow("CAN entry")
            << J("{'payload':{'purpose':'can'}}") << QStringList{"type:123456", "key:Return"}
            << resultFrames(qmlResult(6, false), "123456");
        // With remote NFC, Return does not confirm; only the cancel button's frame is written.
        QTest::newRow("remote NFC: Enter does nothing, Atšaukti cancels")
            << J("{'payload':{'purpose':'remote_nfc_auth','verificationCode':'1234'}}")
            << QStringList{"key:Return", "open", "click:cancelButton"} << cancelFrame(kQmlCancel);
        QTest::newRow("remote NFC confirmed")
            << J("{'payload':{'purpose':'remote_nfc_auth','verificationCode':'1234'}}")
            << QStringList{"click:submitButton"} << confirmFrame();
    }

    void runWritesOneEvent()
    {
        QFETCH(QByteArray, request);
        QFETCH(QStringList, steps);
        EventCapture events;
        // If nothing ends the run within 15 s, the loop exits with 3 and the exit-code check
        // fails.
        QTimer guard;  // a run that never ends fails instead of hanging
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        guard.start(15000);
        // A zero-delay timer runs once runQmlPrompt's event loop is going and the window is up.
        // events outlives the loop, so it is captured by reference; steps is copied.
        QTimer::singleShot(0, this, [&events, steps] {
            QQuickWindow *window = shownPrompt();
            QVERIFY(window);
            runSteps(window, steps, events);
            // A failing QVERIFY inside runSteps returns early. If the window is still open with
            // nothing written, exiting with 2 ends the loop.
            if (window->isVisible() && events.bytes().isEmpty())
                QCoreApplication::exit(2);  // a failed step must not leave the run waiting
        });
        // runQmlPrompt blocks in the event loop until the window answers or exit() is called, and
        // returns the loop's exit code.
        const int exitCode = runQmlPrompt(request.toStdString(), events.fd());
        QCOMPARE(exitCode, 0);
        QTEST(events.bytes(), "expected");
    }

    // After cancel, later submitPin and submitVerification write nothing, so exactly one event
    // reaches the descriptor.
    void bridgeAnswersOnce()
    {
        EventCapture events;
        PinBridge bridge(events.fd());
        bridge.cancel();
        bridge.submitPin(QStringLiteral("1234"), true);
        bridge.submitVerification();
        QCOMPARE(events.bytes(), cancelFrame(kQmlCancel));
    }

    void requestJsonNotifiesOnlyOnChange()
    {
        // No event is written in this test, so the bridge needs no real descriptor.
        PinBridge bridge(-1);
        QSignalSpy changes(&bridge, &PinBridge::requestJsonChanged);
        bridge.setRequestJson(QStringLiteral("{}"));
        bridge.setRequestJson(QStringLiteral("{}"));
        bridge.setRequestJson(QString());
        // The first "{}" changes the value, the repeated "{}" does not, and the empty string
        // changes it again: 2 signals.
        QCOMPARE(changes.count(), 2);
    }

    void loadFailureExitsOneWithoutEvent_data()
    {
        QTest::addColumn<QByteArray>("qml");   // empty: a component that does not exist
        QTest::newRow("missing component") << QByteArray();
        QTest::newRow("broken component") << QByteArray("import QtQuick\nimport QtQuick.Controls\n"
                                                        "ApplicationWindow { visible: true; noSuchProperty: 1 }\n");
        QTest::newRow("not a window") << QByteArray("import QtQuick\nItem {}\n");
    }

    void loadFailureExitsOneWithoutEvent()
    {
        QFETCH(QByteArray, qml);
        QTemporaryDir folder;
        // The default URL names a resource path with no component behind it, covering the "missing
        // component" row.
        QUrl component = QUrl(QStringLiteral("qrc:/qt/qml/Orvane/Sign/Prompt/Missing.qml"));
        if (!qml.isEmpty()) {
            QFile file(folder.filePath(QStringLiteral("Broken.qml")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(qml);
            file.close();
            // The broken or non-window QML is loaded from a local file in a temporary folder that
            // is removed when the test ends.
            component = QUrl::fromLocalFile(file.fileName());
        }
        EventCapture events;
        // Every load failure must return 1 before any frame is written.
        QCOMPARE(runQmlPrompt("", events.fd(), component), 1);
        QVERIFY(events.bytes().isEmpty());
    }
};

// Creates the application object that the in-process windows and QQuickStyle need.
QTEST_MAIN(TestQmlPinPrompt)
#include "test_qmlpinprompt.moc"
