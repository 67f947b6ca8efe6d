// The native PIN dialog driven in-process: the request scanner, the layout of each mode, and
// whole runs with keys and clicks checked against the exact frames they write.
#include "eventcapture.h"
#include "hostcommands.h"
#include "nativepindialog.h"
#include "nativepromptrequest.h"
#include "tiltedlabel.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QWindow>
#include <QtTest>

using namespace orvane::pinprompt;

namespace {

// The cancel payload these tests expect from every cancel path: Esc, the Atšaukti button, closing
// the window, and text that cannot be encoded.
const QByteArray kNativeCancel = "{\"reason\":\"user_cancelled\",\"backend\":\"win32\"}";

// pinLength counts UTF-8 bytes and not characters, as the row typing "12š4" shows. highRisk is
// true only when a test ticks the box.
QByteArray nativeResult(int length, bool highRisk)
{
    return "{\"pinEncoding\":\"raw-next\",\"pinLength\":" + QByteArray::number(length)
        + ",\"highRiskRequested\":" + (highRisk ? "true" : "false")
        + ",\"pinFrameTag\":\"secret/pin\",\"backend\":\"win32\"}";
}

// Returns the first visible dialog among the top-level widgets, or null once a run has ended. The
// guard timer, the queued steps and the final check all use it to find the dialog.
NativePinDialog *shownDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<NativePinDialog *>(widget);
        if (dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Any name it does not know becomes Tab, so a misspelt step only moves focus and does not end the
// run.
Qt::Key keyNamed(const QString &name)
{
    if (name == QLatin1String("Return"))
        return Qt::Key_Return;
    if (name == QLatin1String("Enter"))
        return Qt::Key_Enter;
    if (name == QLatin1String("Escape"))
        return Qt::Key_Escape;
    return Qt::Key_Tab;
}

// Keys go to the focused control only when that control belongs to this dialog. Otherwise they go
// to the dialog itself, so they never reach another window.
QWidget *keyTarget(NativePinDialog *dialog)
{
    QWidget *focused = QApplication::focusWidget();
    return focused && focused->window() == dialog ? focused : dialog;
}

// Steps: "type:TEXT" types into the focused control, "key:NAME" presses a key, "click:NAME"
// clicks a child by object name, "surrogate" fills the field with invalid UTF-16, "close"
// closes through the window, "open" checks the dialog is still shown, "refused:N" checks N
// empty-PIN refusals so far.
void runSteps(NativePinDialog *dialog, const QStringList &steps)
{
    // The spy is created before any step runs, so "refused:N" counts every refusal from the start
    // of the run.
    QSignalSpy refusals(dialog, &NativePinDialog::emptyPinRefused);
    // Key events go to the focus widget, which is reliable only after the dialog becomes the
    // active window.
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    for (const QString &step : steps) {
        // section keeps everything after the first colon, so "type:a:b" types "a:b".
        const QString argument = step.section(QLatin1Char(':'), 1);
        if (step.startsWith(QLatin1String("type:"))) {
            for (const QChar c : argument)
                QTest::sendKeyEvent(QTest::Click, keyTarget(dialog),
                                    c.unicode() < 0x80 ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown,
                                    QString(c), Qt::NoModifier);
        } else if (step.startsWith(QLatin1String("key:"))) {
            QTest::keyClick(keyTarget(dialog), keyNamed(argument));
        } else if (step.startsWith(QLatin1String("click:"))) {
            auto *button = dialog->findChild<QAbstractButton *>(argument);
            QVERIFY2(button, qPrintable(argument));
            QTest::mouseClick(button, Qt::LeftButton);
        } else if (step == QLatin1String("surrogate")) {
            // Keys cannot produce it: an unpaired surrogate put straight into the field.
            dialog->findChild<QLineEdit *>("pinEdit")->setText(QStringLiteral("12") + QChar(0xD800));
        } else if (step == QLatin1String("close")) {
            // Closing through the window handle goes down the window-close path, which is a
            // different path from pressing Esc or clicking a button.
            dialog->windowHandle()->close();
        } else if (step == QLatin1String("open")) {
            QVERIFY(dialog->isVisible());
        } else if (step.startsWith(QLatin1String("refused:"))) {
            // The dialog must still be open, because a refusal must not end the run.
            QVERIFY(dialog->isVisible());
            QCOMPARE(refusals.count(), argument.toInt());
        }
    }
}

}  // namespace

class TestNativePinDialog : public QObject {
    Q_OBJECT

private slots:
    // The expected values record how the request scanner behaves. Only n, r, t, the quote and the
    // backslash are decoded; any other escape yields the letter after the backslash. Text that is
    // unterminated or is not valid UTF-8 gives a null string. The key must match whole.
    void scansTextValues_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("top level") << J("{'title':'Pasirašymas'}") << QByteArray("title")
                                   << QStringLiteral("Pasirašymas");
        QTest::newRow("inside payload") << J("{'id':'r','payload':{'origin':'https://a.example'}}")
                                        << QByteArray("origin") << QStringLiteral("https://a.example");
        QTest::newRow("n r t escapes") << J("{'origin':'a\\nb\\rc\\td'}") << QByteArray("origin")
                                       << QStringLiteral("a\nb\rc\td");
        // In this row the C++ text x\'y becomes x\"y after J swaps the quotes, which is an escaped
        // JSON quote, so the scanner returns x"y.
        QTest::newRow("quote and backslash") << J("{'origin':'x\\'y\\\\z'}") << QByteArray("origin")
                                             << QStringLiteral("x\"y\\z");
        QTest::newRow("other escapes give their letter") << J("{'origin':'\\u0041\\/'}")
                                                         << QByteArray("origin") << QStringLiteral("u0041/");
        QTest::newRow("unterminated") << J("{'origin':'abc") << QByteArray("origin") << QString();
        QTest::newRow("backslash at the end") << J("{'origin':'abc\\") << QByteArray("origin")
                                              << QString();
        // The lead byte 0xC3 is followed by a byte that is not a continuation byte.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"origin\":\"a\xC3\x28\"}") << QByteArray("origin")
                                       << QString();
        // An overlong two-byte form is refused, even though each of its bytes fits the UTF-8
        // pattern.
        QTest::newRow("overlong UTF-8") << QByteArray("{\"origin\":\"\xC0\xAF\"}") << QByteArray("origin")
                                        << QString();
        // The lead byte has no continuation byte before the closing quote.
        QTest::newRow("cut UTF-8 sequence") << QByteArray("{\"origin\":\"ab\xC5\"}") << QByteArray("origin")
                                            << QString();
        QTest::newRow("missing key") << J("{'title':'x'}") << QByteArray("origin") << QString();
        QTest::newRow("longer key is not the key") << J("{'subtitle':'x'}") << QByteArray("title")
                                                   << QString();
        // A number value is not quoted, so the scanner takes the next quoted text, which here is
        // the key "origin".
        QTest::newRow("number takes the next quoted text")
            << J("{'title':7,'origin':'o'}") << QByteArray("title") << QStringLiteral("origin");
        QTest::newRow("no colon") << J("{'title' 'x'}") << QByteArray("title") << QString();
        QTest::newRow("markup stays text") << J("{'origin':'<b>x</b>'}") << QByteArray("origin")
                                           << QStringLiteral("<b>x</b>");
    }

    void scansTextValues()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, key);
        QTEST(scanPromptText(request.toStdString(), key.toStdString()), "expected");
    }

    // Before the value the scanner skips the space, \n, \t, \v, \f and \r characters, but not the
    // UTF-8 no-break space. It then checks only the four bytes "true", so "truex" still counts as
    // true, while "tru" at the end of the text does not.
    void scansBoolValues_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << J("{'highRiskAllowed':true}") << true;
        QTest::newRow("whitespace first") << QByteArray("{\"highRiskAllowed\": \n\t true}") << true;
        QTest::newRow("vertical tab, form feed and CR first") << QByteArray("{\"highRiskAllowed\":\v\f\r true}") << true;
        QTest::newRow("no-break space is not whitespace") << QByteArray("{\"highRiskAllowed\":\xC2\xA0true}") << false;
        QTest::newRow("first four bytes only") << J("{'highRiskAllowed':truex}") << true;
        QTest::newRow("false") << J("{'highRiskAllowed':false}") << false;
        QTest::newRow("quoted") << J("{'highRiskAllowed':'true'}") << false;
        QTest::newRow("upper case") << J("{'highRiskAllowed':TRUE}") << false;
        QTest::newRow("cut short") << J("{'highRiskAllowed':tru") << false;
        QTest::newRow("one") << J("{'highRiskAllowed':1}") << false;
        QTest::newRow("missing") << J("{'verificationOnly':true}") << false;
    }

    void scansBoolValues()
    {
        QFETCH(QByteArray, request);
        QTEST(scanPromptBool(request.toStdString(), "highRiskAllowed"), "expected");
    }

    // Each row gives the dialog height, the y of the button row, the texts of the labels, and
    // which optional controls exist.
    void laysOutEachMode_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("buttonY");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("instruction");
        QTest::addColumn<QString>("originLine");
        QTest::addColumn<QString>("action");     // empty: no button 1
        QTest::addColumn<QString>("checkBox");   // empty: no check box
        QTest::addColumn<QString>("code");       // empty: a PIN field instead of a code

        const QString sign = QStringLiteral("Įveskite PIN pasirašymui.");
        const QString wait = QStringLiteral("Palikite šį langą atidarytą. Telefone turi būti rodomas tas pats kodas.");
        const QString defaultOrigin = QStringLiteral("Requesting site: ePaslaugos / GoSign");
        const QString defaultTitle = QStringLiteral("Orvane Sign PIN");
        // An empty request gives the default title, the signing instruction and the default origin
        // line.
        QTest::newRow("no request gives the defaults")
            << QByteArray() << 320 << 218 << defaultTitle << sign << defaultOrigin << QStringLiteral("Pasirašyti")
            << QString() << QString();
        QTest::newRow("authentication")
            << J("{'payload':{'title':'Prisijungimas','purpose':'authentication','origin':'https://e.example'}}")
            << 320 << 218 << QStringLiteral("Prisijungimas") << QStringLiteral("Įveskite PIN prisijungimui.")
            << QStringLiteral("Requesting site: https://e.example") << QStringLiteral("Prisijungti") << QString()
            << QString();
        QTest::newRow("high risk allowed")
            << J("{'highRiskAllowed':true}") << 380 << 270 << defaultTitle << sign << defaultOrigin
            << QStringLiteral("Pasirašyti") << QStringLiteral("DIDELĖ RIZIKA. Išsaugoti PIN šiame kompiuteryje.")
            << QString();
        QTest::newRow("own high risk warning")
            << J("{'highRiskAllowed': true,'highRiskWarning':'Išsaugoti?'}") << 380 << 270
            << defaultTitle << sign << defaultOrigin << QStringLiteral("Pasirašyti") << QStringLiteral("Išsaugoti?")
            << QString();
        // The remote NFC purpose wins over highRiskAllowed: there is no OK button and no check
        // box, and the code is shown instead of a PIN field.
        QTest::newRow("remote NFC by purpose")
            << J("{'purpose':'remote_nfc_auth','verificationCode':'482913','highRiskAllowed':true}")
            << 360 << 252 << defaultTitle << wait << defaultOrigin << QString() << QString()
            << QStringLiteral("482913");
        // verificationOnly without a verificationCode shows "----" as its code.
        QTest::newRow("verification only without a code")
            << J("{'verificationOnly':true,'purpose':'authentication'}") << 360 << 252 << defaultTitle
            << wait << defaultOrigin << QString() << QString() << QStringLiteral("----");
        // The escaped \n reaches the label as a real line break.
        QTest::newRow("escaped newline in origin")
            << J("{'origin':'first\\nsecond'}") << 320 << 218 << defaultTitle << sign
            << QStringLiteral("Requesting site: first\nsecond") << QStringLiteral("Pasirašyti") << QString()
            << QString();
    }

    void laysOutEachMode()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, height);
        QFETCH(int, buttonY);
        QFETCH(QString, action);
        QFETCH(QString, checkBox);
        QFETCH(QString, code);

        NativePinDialog dialog(NativePromptRequest::fromRequestText(request.toStdString()));
        // The width stays 540 in every mode. The height is 320 for a plain PIN, 380 with the
        // high-risk box, and 360 when verifying.
        QCOMPARE(dialog.size(), QSize(540, height));
        QTEST(dialog.windowTitle(), "title");
        QTEST(dialog.findChild<QLabel *>("titleLabel")->text(), "title");
        QTEST(dialog.findChild<QLabel *>("instructionLabel")->text(), "instruction");
        QTEST(dialog.findChild<QLabel *>("originLabel")->text(), "originLine");

        auto *cancel = dialog.findChild<QPushButton *>("cancelButton");
        // Cancel stays at x 394 in every mode. When the OK button exists it sits 110 px to its
        // left, at the same y.
        QCOMPARE(cancel->geometry(), QRect(394, buttonY, 98, 32));
        QCOMPARE(cancel->text(), QStringLiteral("Atšaukti"));
        auto *ok = dialog.findChild<QPushButton *>("okButton");
        QCOMPARE(ok != nullptr, !action.isEmpty());
        if (ok) {
            QCOMPARE(ok->text(), action);
            QCOMPARE(ok->geometry(), QRect(284, buttonY, 98, 32));
            QVERIFY(ok->isDefault());
        }
        auto *check = dialog.findChild<QCheckBox *>("highRiskCheck");
        QCOMPARE(check != nullptr, !checkBox.isEmpty());
        if (check) {
            QCOMPARE(check->text(), checkBox);
            QCOMPARE(check->geometry(), QRect(24, 200, 476, 42));
        }
        auto *codeLabel = dialog.findChild<QLabel *>("codeLabel");
        QCOMPARE(codeLabel != nullptr, !code.isEmpty());
        QCOMPARE(dialog.findChild<QLineEdit *>("pinEdit") != nullptr, code.isEmpty());
        if (codeLabel) {
            QCOMPARE(codeLabel->text(), code);
            QCOMPARE(codeLabel->geometry(), QRect(24, 150, 476, 48));
            QVERIFY(codeLabel->alignment() & Qt::AlignHCenter);
        }
    }

    void controlsSitAtTheirPlaces()
    {
        // The origin is given as markup so that the plain-text format check below has something to
        // refuse.
        NativePinDialog dialog(NativePromptRequest::fromRequestText(
            J("{'title':'Pasirašymas','displayName':'Vardenis Pavardenis','origin':'<i>x</i>'}").toStdString()));
        const auto geometryOf = [&dialog](const char *name) { return dialog.findChild<QWidget *>(name)->geometry(); };
        QCOMPARE(geometryOf("brandLabel"), QRect(24, 18, 104, 34));
        QCOMPARE(geometryOf("signLabel"), QRect(118, 16, 70, 36));
        QCOMPARE(geometryOf("titleLabel"), QRect(214, 24, 276, 28));
        QCOMPARE(geometryOf("instructionLabel"), QRect(24, 72, 476, 22));
        QCOMPARE(geometryOf("originLabel"), QRect(24, 100, 476, 22));
        QCOMPARE(geometryOf("displayNameLabel"), QRect(24, 126, 476, 22));
        QCOMPARE(geometryOf("pinEdit"), QRect(24, 158, 476, 28));
        QCOMPARE(dialog.findChild<QLabel *>("displayNameLabel")->text(), QStringLiteral("Vardenis Pavardenis"));
        // Because the label uses plain text, markup in a request such as <i>x</i> is shown
        // literally and not rendered.
        QCOMPARE(dialog.findChild<QLabel *>("originLabel")->textFormat(), Qt::PlainText);

        auto *sign = dialog.findChild<TiltedLabel *>("signLabel");
        QCOMPARE(sign->text(), QStringLiteral("Sign"));
        QVERIFY(sign->font().italic());
        QCOMPARE(sign->clockwiseDegrees(), 3.0);
        QCOMPARE(dialog.findChild<QLabel *>("brandLabel")->font().weight(), QFont::DemiBold);

        auto *edit = dialog.findChild<QLineEdit *>("pinEdit");
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        dialog.show();
        // Two typed digits must show as two mask characters, which confirms the password echo
        // mode.
        QTest::keyClicks(edit, "12");
        QCOMPARE(edit->displayText(), QStringLiteral("**"));
    }

    // The warning takes a row above the PIN field, and everything below moves down by it; a
    // remote NFC confirmation asks for no PIN and shows none.
    void fewTriesWarningTakesARow_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("buttonY");
        QTest::addColumn<int>("checkBoxY");   // 0: no check box

        // The warning adds 30 px, which moves everything below it down. For example, the height
        // goes from 320 to 350 and the buttons from 218 to 248; with the box, the height goes from
        // 380 to 410 and the box from 200 to 230. Remote NFC keeps 360 and 252.
        QTest::newRow("PIN only") << J("{'payload':{'fewTriesLeft':true}}") << 350 << 248 << 0;
        QTest::newRow("with the high-risk box")
            << J("{'payload':{'fewTriesLeft':true,'highRiskAllowed':true}}") << 410 << 300 << 230;
        QTest::newRow("remote NFC shows no warning")
            << J("{'payload':{'fewTriesLeft':true,'purpose':'remote_nfc_auth'}}") << 360 << 252 << 0;
    }

    void fewTriesWarningTakesARow()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, height);
        QFETCH(int, buttonY);
        QFETCH(int, checkBoxY);
        const NativePromptRequest fields = NativePromptRequest::fromRequestText(request.toStdString());
        NativePinDialog dialog(fields);
        QCOMPARE(dialog.size(), QSize(540, height));
        QCOMPARE(dialog.findChild<QPushButton *>("cancelButton")->geometry(), QRect(394, buttonY, 98, 32));
        auto *warning = dialog.findChild<QLabel *>("fewTriesLabel");
        // The warning exists exactly when the request is not in verification-only mode.
        QCOMPARE(warning != nullptr, !fields.verificationOnlyMode());
        if (warning) {
            QCOMPARE(warning->text(), QStringLiteral("Liko nedaug bandymų. Suklydus PIN gali būti užblokuotas."));
            QCOMPARE(warning->geometry(), QRect(24, 158, 476, 22));
            QVERIFY(warning->sizeHint().width() <= warning->width());   // one line, nothing cut
            QCOMPARE(dialog.findChild<QLineEdit *>("pinEdit")->geometry(), QRect(24, 188, 476, 28));
        }
        auto *check = dialog.findChild<QCheckBox *>("highRiskCheck");
        QCOMPARE(check != nullptr, checkBoxY != 0);
        if (check)
            QCOMPARE(check->geometry(), QRect(24, checkBoxY, 476, 42));
    }

    // The native host labels the high-risk box with what a kept PIN allows; the box shows one
    // line, so the label must fit it whole.
    void hostsHighRiskWarningFitsTheBox()
    {
        // The host's warning text is spliced into the request as it stands, so the check box shows
        // exactly the text the host sends.
        const std::string request = std::string("{\"highRiskAllowed\":true,\"highRiskWarning\":\"")
            + orvane::nativehost::kHighRiskWarning + "\"}";
        NativePinDialog dialog(NativePromptRequest::fromRequestText(request));
        auto *check = dialog.findChild<QCheckBox *>("highRiskCheck");
        QVERIFY(check);
        QCOMPARE(check->text(), QString::fromUtf8(orvane::nativehost::kHighRiskWarning));
        // On failure, the message gives the width the label would need.
        QVERIFY2(check->sizeHint().width() <= check->width(), qPrintable(QString::number(check->sizeHint().width())));
    }

    // Each row checks the complete bytes written to the event descriptor, so an extra or missing
    // frame fails the row just like a wrong one.
    void runWritesOneOutcome_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("four digits and Enter")
            << QByteArray() << QStringList{"type:1234", "key:Return"} << resultFrames(nativeResult(4, false), "1234");
        QTest::newRow("keypad Enter") << QByteArray() << QStringList{"type:0000", "key:Enter"}
                                      << resultFrames(nativeResult(4, false), "0000");
        // The letter š takes two bytes in UTF-8, so the four typed characters give a pinLength of
        // 5.
        QTest::newRow("non-ASCII letter counts its UTF-8 bytes")
            << QByteArray() << QStringList{QStringLiteral("type:12š4"), "click:okButton"}
            << resultFrames(nativeResult(5, false), "12\xC5\xA1" "4");
        QTest::newRow("Esc cancels") << QByteArray() << QStringList{"type:12", "key:Escape"}
                                     << cancelFrame(kNativeCancel);
        QTest::newRow("Atšaukti cancels") << QByteArray() << QStringList{"type:12", "click:cancelButton"}
                                          << cancelFrame(kNativeCancel);
        QTest::newRow("closing the window cancels") << QByteArray() << QStringList{"type:12", "close"}
                                                    << cancelFrame(kNativeCancel);
        // Return on an empty field emits emptyPinRefused and leaves the dialog open. A PIN typed
        // afterwards is then sent as usual, with a length of 1.
        QTest::newRow("empty PIN beeps and stays")
            << QByteArray() << QStringList{"key:Return", "refused:1", "type:7", "key:Return"}
            << resultFrames(nativeResult(1, false), "7");
        QTest::newRow("empty PIN by the button stays") << QByteArray()
                                                        << QStringList{"click:okButton", "refused:1", "key:Escape"}
                                                        << cancelFrame(kNativeCancel);
        QTest::newRow("high risk ticked")
            << J("{'payload':{'highRiskAllowed':true}}")
            << QStringList{"type:2468", "click:highRiskCheck", "key:Return"} << resultFrames(nativeResult(4, true), "2468");
        // Text holding an unpaired surrogate cannot be encoded as UTF-8, so the run writes the
        // cancel frame and no result.
        QTest::newRow("unpaired surrogate sends cancel") << QByteArray() << QStringList{"surrogate", "key:Return"}
                                                         << cancelFrame(kNativeCancel);
        QTest::newRow("high risk left alone")
            << J("{'payload':{'highRiskAllowed':true}}") << QStringList{"type:2468", "key:Return"}
            << resultFrames(nativeResult(4, false), "2468");
        // In verification-only mode Return closes nothing; only Atšaukti or Esc ends the run, and
        // each writes a cancel.
        QTest::newRow("verification only: Enter does nothing, Atšaukti cancels")
            << J("{'payload':{'purpose':'remote_nfc_auth','verificationCode':'1234'}}")
            << QStringList{"key:Return", "open", "click:cancelButton"} << cancelFrame(kNativeCancel);
        QTest::newRow("verification only by flag: Esc cancels")
            << J("{'verificationOnly':true}") << QStringList{"key:Enter", "open", "key:Escape"}
            << cancelFrame(kNativeCancel);
    }

    // runNativePrompt blocks while the dialog runs. The steps are therefore queued with a zero
    // timer, so they run inside the dialog's own event loop once it is shown.
    void runWritesOneOutcome()
    {
        QFETCH(QByteArray, request);
        QFETCH(QStringList, steps);
        EventCapture events;
        QTimer guard;  // a run that never ends fails instead of hanging
        guard.setSingleShot(true);
        // The guard ends a dialog that is still showing after 15 s, so runNativePrompt returns and
        // the comparison fails instead of hanging the test.
        connect(&guard, &QTimer::timeout, [] {
            if (NativePinDialog *dialog = shownDialog())
                dialog->done(3);
        });
        guard.start(15000);
        QTimer::singleShot(0, this, [steps] {
            NativePinDialog *dialog = shownDialog();
            // A failed QVERIFY inside the lambda returns only from the lambda. The reject below
            // then closes whatever is still open.
            QVERIFY(dialog);
            runSteps(dialog, steps);
            if (dialog->isVisible())
                dialog->reject();  // a failed step must not leave the run waiting
        });
        // Frames are written to the memory file that the capture reads back whole afterwards.
        runNativePrompt(request.toStdString(), events.fd());
        QTEST(events.bytes(), "expected");
        // Once runNativePrompt has returned, no dialog may still be visible.
        QVERIFY(!shownDialog());
    }
};

// QTEST_MAIN creates a QApplication here because the widget headers are included, and the dialogs
// need one.
QTEST_MAIN(TestNativePinDialog)
#include "test_nativepindialog.moc"
