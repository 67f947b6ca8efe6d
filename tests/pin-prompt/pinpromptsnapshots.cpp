// Renders each mode of both front ends to PNG files for a look by eye:
//   pin-prompt-snapshots <folder>          one picture per window mode
//   pin-prompt-snapshots --screen <file>   the whole screen (for a prompt running in another process)
#include "nativepindialog.h"
#include "nativepromptrequest.h"
#include "pinbridge.h"
#include "qmlprompt.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <cstdio>

using namespace orvane::pinprompt;

namespace {

// Each entry names the PNG files it yields and carries the request text that both front ends read.
struct Mode {
    const char *name;
    const char *request;
};

// One entry per window mode, and each yields a native-<name>.png and a qml-<name>.png. The entries
// other than the first carry only a payload, so every other field falls back to what each front
// end does when a field is absent. The second entry puts an escaped newline inside the origin, so
// the pictures show how a two-line origin is laid out.
const Mode kModes[] = {
    {"signing", R"({"id":"r","type":"secret/pin-request","payload":{"purpose":"signing","title":"Pasirašymas",)"
                R"("origin":"https://sign.orvane.example","displayName":"Vardenis Pavardenis","certificateLabel":"Parašas",)"
                R"("issuer":"RCSC IssuingCA","validTo":"2027-01-31","tokenLabel":"eID","tokenModel":"IDEMIA",)"
                R"("tokenSerialSuffix":"0042","timeoutSeconds":60}})"},
    {"authentication-highrisk", R"({"payload":{"purpose":"authentication","title":"Prisijungimas",)"
                                R"("origin":"https://portal.orvane.example\nantra eilutė","highRiskAllowed":true}})"},
    {"can", R"({"payload":{"purpose":"can"}})"},
    {"remote-nfc", R"({"payload":{"purpose":"remote_nfc_auth","verificationCode":"482913"}})"},
};

// Returns false when the dialog is never exposed or the PNG cannot be written. A mode whose dialog
// has no PIN field is shot as is, without typing anything.
bool saveNative(const Mode &mode, const QDir &folder)
{
    NativePinDialog dialog(NativePromptRequest::fromRequestText(mode.request));
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog))
        return false;
    if (auto *edit = dialog.findChild<QWidget *>(QStringLiteral("pinEdit")))
        QTest::keyClicks(edit, QStringLiteral("1234"));
    // The 100 ms wait lets the masked characters repaint before the widget is grabbed.
    QTest::qWait(100);
    return dialog.grab().save(folder.filePath(QStringLiteral("native-%1.png").arg(QLatin1String(mode.name))));
}

// Gives the same result as saveNative, but for the QML front end, which gets its request through
// the bridge instead of its constructor.
bool saveQml(const Mode &mode, const QDir &folder)
{
    PinBridge bridge(-1);
    bridge.setRequestJson(QString::fromUtf8(mode.request));
    QQmlApplicationEngine engine;
    QQuickWindow *window = loadPromptWindow(engine, &bridge, promptComponentUrl());
    // A window that failed to load counts as a failed shot, just like one that never appears on
    // screen.
    if (window == nullptr || !QTest::qWaitForWindowExposed(window))
        return false;
    QTest::qWait(300);
    // The keys go to the window and not to a chosen child, so they reach whatever item holds focus
    // in the scene.
    for (const char c : {'1', '2', '3', '4'})
        QTest::keyClick(window, c);
    QTest::qWait(100);
    const bool saved = window->grabWindow().save(folder.filePath(QStringLiteral("qml-%1.png").arg(QLatin1String(mode.name))));
    // The window is hidden before the engine goes out of scope, so it does not stay on screen
    // while the next mode renders.
    window->hide();
    return saved;
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--screen"))
        return QGuiApplication::primaryScreen()->grabWindow(0).save(arguments.at(2)) ? 0 : 1;
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: pin-prompt-snapshots <folder> | --screen <file.png>\n");
        return 2;
    }
    // Windows are shown and hidden one mode after another, and none of those steps may end the
    // application before the last mode runs.
    app.setQuitOnLastWindowClosed(false);
    applyQmlApplicationIdentity();
    const QDir folder(arguments.at(1));
    bool allSaved = true;
    for (const Mode &mode : kModes)
        allSaved = saveNative(mode, folder) && saveQml(mode, folder) && allSaved;
    return allSaved ? 0 : 1;
}
