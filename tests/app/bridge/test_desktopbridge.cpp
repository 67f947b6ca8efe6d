// The bridge's invoke without a browser: the origin check, routing, thrown failure texts,
// the methods that talk to the desktop (with recorded URLs and answered choosers), the
// executable locator and the reveal operation registry.
#include "documents/artifactrevealregistry.h"
#include "base/desktopactions.h"
#include "bridge/desktopbridge.h"
#include "base/executablelocator.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/filereveal.h"
#include "store/localstore.h"

#include "bridgeenvelope.h"
#include "failure.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace {

// The source that every call() claims; originCheck shows the policy accepts it.
const QString kServicePage = QStringLiteral("http://127.0.0.1:8000/sign/app/documents/");

// Creates the parent folders first. It returns true only when the file opened and every byte was
// written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// One AppState, one policy and one bridge live for the whole run. Settings, the local root and
// store contents left by one test function are therefore seen by later ones. Only the static hooks
// are reset per row, in cleanup.
class TestDesktopBridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void originCheck_data();
    void originCheck();
    void routing_data();
    void routing();
    void withoutStateEverySignMethodFails();
    void thrownTexts_data();
    void thrownTexts();
    void thrownFailures_data();
    void thrownFailures();
    void settingsRoundTrip();
    void statusCarriesTheRuntimeKeys();
    void localRootChooser();
    void pickFilesImportsTheChosenFiles();
    void openLocalFolder_data();
    void openLocalFolder();
    void fileHandlesOpenAndReveal();
    void storeReconcilesBecomePageEvents();
    void storeAnswersKeepTheirShape_data();
    void storeAnswersKeepTheirShape();
    void locatorOrder_data();
    void locatorOrder();
    void revealRegistry_data();
    void revealRegistry();
    void revealRegistryCancel();

private:
    // Invokes as if from the service app page, so the origin check passes and only routing and
    // each method's own work are tested.
    QVariantMap call(const QString &method, const QVariantList &args = {});

    QTemporaryDir m_temp;
    // The local root inside the temporary folder. Tests create and remove this folder, and
    // localRootChooser sets the state back to it.
    QString m_root;
    AppState *m_state = nullptr;
    SignUrlPolicy *m_policy = nullptr;
    DesktopBridge *m_bridge = nullptr;
    // Every URL handed to the two URL opener hooks, in order; init clears it before each row.
    QList<QUrl> m_opened;
};

void TestDesktopBridge::initTestCase()
{
    // Both variables are set before any of the objects below are built.
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
    m_root = m_temp.filePath(QStringLiteral("root"));
    m_state = new AppState(this);
    m_state->setLocalRoot(m_root);
    m_policy = new SignUrlPolicy(QString(), this);
    // Built with the state and policy; its second collaborator is left null.
    m_bridge = new DesktopBridge(m_state, nullptr, m_policy, this);
    // Both openers record the URL and report success instead of opening anything on the desktop.
    // Open and reveal calls are then checked by the URLs collected in m_opened.
    DesktopActions::setUrlOpener([this](const QUrl &url) {
        m_opened << url;
        return true;
    });
    FileReveal::setUrlOpener([this](const QUrl &url) {
        m_opened << url;
        return true;
    });
}

// QtTest runs init before every data row, so each row sees only the URLs it opened itself.
void TestDesktopBridge::init()
{
    m_opened.clear();
}

// Static hooks are cleared after every row, so a throwing invoke hook or a scripted chooser cannot
// reach the next row; the URL openers from initTestCase stay. The busy flag must be free again
// after every row, including rows whose call threw.
void TestDesktopBridge::cleanup()
{
    DesktopBridge::setInvokeHookForTesting({});
    DesktopActions::setFolderChooser({});
    DesktopActions::setFilesChooser({});
    QVERIFY(!DesktopBridge::isBusy());
}

QVariantMap TestDesktopBridge::call(const QString &method, const QVariantList &args)
{
    return m_bridge->invoke(method, args, kServicePage);
}

// Only pages under /sign/app on the service origin pass. localhost:8000 is refused here even
// though the injected script installs its objects there, so invoke is the narrower check. Other
// rows cover a /sign/app path climbing out through dot segments, another port, https on the same
// host, and empty, unparsable and about:blank sources.
void TestDesktopBridge::originCheck_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("service app page") << kServicePage << true;
    QTest::newRow("app root without slash") << "http://127.0.0.1:8000/sign/app" << true;
    QTest::newRow("other allowed origin") << "http://localhost:8000/sign/app/documents/" << false;
    QTest::newRow("apps is not app") << "http://127.0.0.1:8000/sign/apps" << false;
    QTest::newRow("api path") << "http://127.0.0.1:8000/sign/api/v1/x" << false;
    QTest::newRow("dot segments climbing out") << "http://127.0.0.1:8000/sign/app/../admin/" << false;
    QTest::newRow("other port") << "http://127.0.0.1:8001/sign/app/" << false;
    QTest::newRow("https on the same host") << "https://127.0.0.1:8000/sign/app/" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("not a url") << "::::" << false;
    QTest::newRow("about blank") << "about:blank" << false;
}

// Rejected sources answer with a fixed code and message. A bridge built without a policy refuses
// every source, the service page included, as the last call shows for every row.
void TestDesktopBridge::originCheck()
{
    QFETCH(QString, source);
    QFETCH(bool, accepted);
    const QVariantMap result = m_bridge->invoke(QStringLiteral("sign:getTheme"), {}, source);
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(), accepted);
    if (!accepted) {
        QCOMPARE(codeOf(result), QStringLiteral("ERR_ORVANE_ORIGIN_FORBIDDEN"));
        QCOMPARE(messageOf(result), QStringLiteral("Orvane Sign bridge rejected this origin."));
    }
    DesktopBridge noPolicy(m_state, nullptr, nullptr);
    QCOMPARE(codeOf(noPolicy.invoke(QStringLiteral("sign:getTheme"), {}, source)),
             QStringLiteral("ERR_ORVANE_ORIGIN_FORBIDDEN"));
}

// Each row gives a method, called with "artifact-x" as its only argument, and the failure code and
// message it must produce. An unknown method's message is the method text itself, empty included.
// Names match exactly, so case changes and near misses fail. An empty code and an empty message
// mark the one row that succeeds.
void TestDesktopBridge::routing_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QString unknown = QStringLiteral("ORVANE_SIGN_BRIDGE_METHOD_UNKNOWN");
    const QString noUpdater = QStringLiteral("Update manager is unavailable.");
    // The single argument is not a download URL, so preview rendering fails with its own code, and
    // the message repeats that code before the text.
    QTest::newRow("preview without a download URL")
        << "sign:renderServerDocumentPreview" << "ORVANE_SIGN_PREVIEW_DOWNLOAD_URL_REQUIRED"
        << "ORVANE_SIGN_PREVIEW_DOWNLOAD_URL_REQUIRED: Preview download URL is required.";
    QTest::newRow("near miss of a method name") << "sign:closeNativePreviews" << unknown << "sign:closeNativePreviews";
    QTest::newRow("unknown usb method") << "usb:format" << unknown << "usb:format";
    QTest::newRow("no prefix") << "getStatus" << unknown << "getStatus";
    QTest::newRow("case matters") << "sign:GetStatus" << unknown << "sign:GetStatus";
    QTest::newRow("empty") << "" << unknown << "";
    QTest::newRow("activate") << "sign:activate"
                              << "ORVANE_SIGN_ACTIVATION_NATIVE_SCREEN_REQUIRED"
                              << "Use the native activation screen in this build.";
    // All five update methods answer with the same code and text here.
    for (const char *method :
         {"sign:getUpdateStatus", "sign:checkForUpdates", "sign:startUpdate", "sign:cancelUpdate", "sign:applyUpdate"})
        QTest::newRow(method) << method << "ORVANE_SIGN_UPDATE_MANAGER_UNAVAILABLE" << noUpdater;
    // Succeeds: an artifact id that nothing knows still gets a status answer.
    QTest::newRow("mirror status of an unknown artifact") << "sign:getMirrorStatus"
                                                          << ""
                                                          << "";
}

void TestDesktopBridge::routing()
{
    QFETCH(QString, method);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const QVariantMap result = call(method, {QStringLiteral("artifact-x")});
    QCOMPARE(codeOf(result), code);
    QCOMPARE(messageOf(result), message);
    // codeOf and messageOf give empty strings for a successful answer, which is how this row is
    // told apart. Its value echoes the asked id with status UNKNOWN.
    if (code.isEmpty()) {
        QCOMPARE(valueOf(result), (QVariantMap{{"artifactId", "artifact-x"}, {"status", "UNKNOWN"}}));
    }
}

// Without a state, every sign: method fails the same way, even an unknown name. The state check
// therefore comes before the method lookup.
void TestDesktopBridge::withoutStateEverySignMethodFails()
{
    DesktopBridge bridge(nullptr, nullptr, m_policy);
    for (const QString &method : {QStringLiteral("sign:getStatus"), QStringLiteral("sign:nothing")}) {
        const QVariantMap result = bridge.invoke(method, {}, kServicePage);
        QCOMPARE(codeOf(result), QStringLiteral("ORVANE_SIGN_STATE_UNAVAILABLE"));
        QCOMPARE(messageOf(result), QStringLiteral("Orvane Sign state is unavailable."));
    }
}

// The rows show how a plain thrown text becomes the failure envelope. The code is the text before
// the first colon, trimmed, and the message is the whole text unchanged, so "  CODE_B : x: y"
// gives code CODE_B and keeps the spaces in the message. Without a colon the whole text is the
// code. An empty part before the colon, or an empty text, gives the generic bridge error code.
void TestDesktopBridge::thrownTexts_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("thrown");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("code and detail") << "sign:getTheme"
                                     << "CODE_A: detail"
                                     << "CODE_A"
                                     << "CODE_A: detail";
    QTest::newRow("code trimmed, first colon") << "sign:getTheme"
                                               << "  CODE_B : x: y"
                                               << "CODE_B"
                                               << "  CODE_B : x: y";
    QTest::newRow("no colon") << "sign:getTheme"
                              << "plain failure text"
                              << "plain failure text"
                              << "plain failure text";
    QTest::newRow("nothing before the colon") << "sign:getTheme"
                                              << ": detail"
                                              << "ORVANE_SIGN_BRIDGE_ERROR"
                                              << ": detail";
    QTest::newRow("empty") << "sign:getTheme"
                           << ""
                           << "ORVANE_SIGN_BRIDGE_ERROR"
                           << "";
    // Non-ASCII detail survives the trip through UTF-8 into std::runtime_error and back.
    QTest::newRow("utf-8 detail") << "sign:getTheme"
                                  << "CODE_C: nepavyko įrašyti"
                                  << "CODE_C"
                                  << "CODE_C: nepavyko įrašyti";
    // An exclusive method that throws gives the busy flag back.
    QTest::newRow("exclusive method") << "sign:removeLocalArtifact"
                                      << "CODE_D: x"
                                      << "CODE_D"
                                      << "CODE_D: x";
}

// The hook runs inside invoke for the named method and throws. It records the busy flag at that
// moment, so the test can check that the flag is held only during exclusive methods and released
// after the throw.
void TestDesktopBridge::thrownTexts()
{
    QFETCH(QString, method);
    QFETCH(QString, thrown);
    QFETCH(QString, code);
    QFETCH(QString, message);
    bool busyInside = false;
    DesktopBridge::setInvokeHookForTesting([&](const QString &) {
        busyInside = DesktopBridge::isBusy();
        throw std::runtime_error(thrown.toUtf8().toStdString());
    });
    const QVariantMap result = call(method);
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(codeOf(result), code);
    QCOMPARE(messageOf(result), message);
    QCOMPARE(busyInside, DesktopBridge::isExclusiveMethod(method));
    QVERIFY(!DesktopBridge::isBusy());
}

// These rows throw a structured failure with a code and a detail instead of text. The code is used
// as given, not parsed back out of the message. The message is "code: detail", or the code alone
// when the detail is empty. An empty code gives the generic code and the message ": detail".
void TestDesktopBridge::thrownFailures_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("envelopeCode");
    QTest::addColumn<QString>("envelopeMessage");
    QTest::newRow("code and message") << "sign:getTheme" << "ORVANE_SIGN_X" << "It failed."
                                      << "ORVANE_SIGN_X" << "ORVANE_SIGN_X: It failed.";
    QTest::newRow("code alone") << "sign:getTheme" << "ORVANE_SIGN_Y" << "" << "ORVANE_SIGN_Y" << "ORVANE_SIGN_Y";
    // Colons in the message leave the code as it is.
    QTest::newRow("message with colons") << "sign:getTheme" << "ORVANE_SIGN_Z" << "a: b"
                                         << "ORVANE_SIGN_Z" << "ORVANE_SIGN_Z: a: b";
    QTest::newRow("no code") << "sign:getTheme" << "" << "detail" << "ORVANE_SIGN_BRIDGE_ERROR" << ": detail";
    QTest::newRow("exclusive method") << "sign:removeLocalArtifact" << "ORVANE_SIGN_W" << "x"
                                      << "ORVANE_SIGN_W" << "ORVANE_SIGN_W: x";
}

void TestDesktopBridge::thrownFailures()
{
    QFETCH(QString, method);
    QFETCH(QString, code);
    QFETCH(QString, detail);
    QFETCH(QString, envelopeCode);
    QFETCH(QString, envelopeMessage);
    DesktopBridge::setInvokeHookForTesting(
        [&](const QString &) { throw orvane::Failure(code.toStdString(), detail.toStdString()); });
    const QVariantMap result = call(method);
    QCOMPARE(result.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(codeOf(result), envelopeCode);
    QCOMPARE(messageOf(result), envelopeMessage);
    // The busy flag is released after a structured failure too, exclusive row included.
    QVERIFY(!DesktopBridge::isBusy());
}

// setTheme answers with the theme it stored: "dark" is kept, while "Dark" is stored as "light", so
// the name must match in case. Delete settings read back equal to what set returned and to what
// the state holds. setQesVisualPosition answers with the whole status, which carries the position
// inside signerProfile and also the current root.
void TestDesktopBridge::settingsRoundTrip()
{
    QCOMPARE(call(QStringLiteral("sign:setTheme"), {QStringLiteral("dark")}).value(QStringLiteral("value")).toString(),
             QStringLiteral("dark"));
    QCOMPARE(call(QStringLiteral("sign:getTheme")).value(QStringLiteral("value")).toString(), QStringLiteral("dark"));
    QCOMPARE(call(QStringLiteral("sign:setTheme"), {QStringLiteral("Dark")}).value(QStringLiteral("value")).toString(),
             QStringLiteral("light"));
    const QVariantMap settings =
        valueOf(call(QStringLiteral("sign:setLocalDeleteSettings"),
                     {QVariantMap{{QStringLiteral("deletedFolderName"), QStringLiteral("Trash")}}}));
    QCOMPARE(settings, valueOf(call(QStringLiteral("sign:getLocalDeleteSettings"))));
    QCOMPARE(settings, m_state->localDeleteSettings().toVariantMap());
    const QVariantMap status = valueOf(call(QStringLiteral("sign:setQesVisualPosition"), {QStringLiteral("top_left")}));
    QCOMPARE(status.value(QStringLiteral("signerProfile")).toMap().value(QStringLiteral("visual_position")).toString(),
             QStringLiteral("top_left"));
    QCOMPARE(status.value(QStringLiteral("localRoot")).toString(), m_root);
}

// The status answer is exactly what AppState builds from these six runtime keys. With no helper
// attached, the helper is reported unavailable, while background running and native batch signing
// are reported true.
void TestDesktopBridge::statusCarriesTheRuntimeKeys()
{
    const QVariantMap status = valueOf(call(QStringLiteral("sign:getStatus")));
    QCOMPARE(QJsonObject::fromVariantMap(status), m_state->statusObject(QJsonObject{{"helperAvailable", false},
                                                                                    {"helperBackgroundRunning", true},
                                                                                    {"helperRuntime", "next"},
                                                                                    {"helperRuntimeVersion", "0.2.5"},
                                                                                    {"helperRuntimePath", ""},
                                                                                    {"usbSignBatchNative", true}}));
    QCOMPARE(status.value(QStringLiteral("helperAvailable")).toBool(), false);
    QCOMPARE(status.value(QStringLiteral("helperBackgroundRunning")).toBool(), true);
    QCOMPARE(status.value(QStringLiteral("usbSignBatchNative")).toBool(), true);
}

// The folder chooser hook captures what the bridge asks and returns the scripted answer. An empty
// answer means nothing was chosen and fails with its own code; the question uses a fixed caption
// and the current root as the starting folder.
void TestDesktopBridge::localRootChooser()
{
    QString askedCaption;
    QString askedStart;
    QString answer;
    DesktopActions::setFolderChooser([&](const QString &caption, const QString &start) {
        askedCaption = caption;
        askedStart = start;
        return answer;
    });
    QVariantMap result = call(QStringLiteral("sign:setLocalRoot"));
    QCOMPARE(codeOf(result), QStringLiteral("ORVANE_SIGN_LOCAL_ROOT_NOT_SELECTED"));
    QCOMPARE(askedCaption, QStringLiteral("Orvane Sign folder"));
    QCOMPARE(askedStart, m_root);

    // A chosen path with a space in it becomes the root, is created as a folder, and is what
    // getLocalRoot then reports.
    answer = m_temp.filePath(QStringLiteral("other root"));
    result = call(QStringLiteral("sign:setLocalRoot"));
    QCOMPARE(result.value(QStringLiteral("value")).toString(), answer);
    QVERIFY(QFileInfo(answer).isDir());
    QCOMPARE(call(QStringLiteral("sign:getLocalRoot")).value(QStringLiteral("value")).toString(), answer);
    // Restores the shared root for the later tests.
    m_state->setLocalRoot(m_root);

    // With the root folder gone, openLocalRoot still answers opened with the root's path and hands
    // its URL to the opener exactly once.
    QVERIFY(QDir(m_root).removeRecursively());
    result = call(QStringLiteral("sign:openLocalRoot"));
    QCOMPARE(valueOf(result), (QVariantMap{{"opened", true}, {"path", m_root}}));
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(m_root)});
}

// A file outside the root is chosen through the files chooser hook, whose third argument is the
// type filter; that filter must include the .asice pattern. Each chosen file gives one entry with
// ok true. An empty choice is a successful call with an empty list, not an error.
void TestDesktopBridge::pickFilesImportsTheChosenFiles()
{
    const QString outside = m_temp.filePath(QStringLiteral("outside/contract.pdf"));
    QVERIFY(writeFile(outside, "%PDF-1.4 picked"));
    QString filter;
    QStringList answer{outside};
    DesktopActions::setFilesChooser([&](const QString &, const QString &, const QString &f) {
        filter = f;
        return answer;
    });
    const QVariantList imported = call(QStringLiteral("sign:pickFiles")).value(QStringLiteral("value")).toList();
    QCOMPARE(imported.size(), 1);
    QCOMPARE(imported.first().toMap().value(QStringLiteral("ok")).toBool(), true);
    QVERIFY(filter.contains(QLatin1String("*.asice")));
    answer.clear();
    const QVariantMap none = call(QStringLiteral("sign:pickFiles"));
    QCOMPARE(none.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(none.value(QStringLiteral("value")).toList(), QVariantList());
}

// The expected column holds either a path relative to the root or an error code, and the test
// tells them apart by the code's prefix. Empty and "." open the root itself, backslashes count as
// separators, and nested folders are created. Any path that leaves the root is refused: through
// .., as an absolute path, or through the escape link anywhere in it, even last or with a trailing
// slash. An existing file is not a folder.
void TestDesktopBridge::openLocalFolder_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected"); // path relative to the root, or the error code
    QTest::newRow("empty opens the root") << ""
                                          << ".";
    QTest::newRow("sub folder is created") << "Pasirasyta/2024"
                                           << "Pasirasyta/2024";
    QTest::newRow("backslashes") << "a\\b"
                                 << "a/b";
    QTest::newRow("dot") << "."
                         << ".";
    QTest::newRow("climbs out") << "../elsewhere"
                                << "ORVANE_SIGN_LOCAL_PATH_OUTSIDE_ROOT";
    QTest::newRow("climbs out inside") << "a/../../elsewhere"
                                       << "ORVANE_SIGN_LOCAL_PATH_OUTSIDE_ROOT";
    QTest::newRow("absolute elsewhere") << "/etc"
                                        << "ORVANE_SIGN_LOCAL_PATH_OUTSIDE_ROOT";
    QTest::newRow("link leading out") << "escape/inner"
                                      << "ORVANE_SIGN_LOCAL_PATH_OUTSIDE_ROOT";
    QTest::newRow("link as the last component") << "escape"
                                                << "ORVANE_SIGN_LOCAL_PATH_OUTSIDE_ROOT";
    QTest::newRow("link as the last component, trailing slash") << "escape/"
                                                                << "ORVANE_SIGN_LOCAL_PATH_OUTSIDE_ROOT";
    QTest::newRow("a file, not a folder") << "file.txt"
                                          << "ORVANE_SIGN_LOCAL_FOLDER_MISSING";
}

// Every row rebuilds the same layout: the root holding file.txt, plus the escape link inside the
// root pointing to a folder outside it. QFile::link's result is not checked, because after the
// first row the link already exists and linking again fails.
void TestDesktopBridge::openLocalFolder()
{
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(writeFile(m_root + QStringLiteral("/file.txt"), "x"));
    QVERIFY(QDir().mkpath(m_temp.filePath(QStringLiteral("outside-target"))));
    QFile::link(m_temp.filePath(QStringLiteral("outside-target")), m_root + QStringLiteral("/escape"));
    const QVariantMap result = call(QStringLiteral("sign:openLocalFolder"), {argument});
    // On refusal nothing was opened and nothing was created outside the root, either through the
    // link or by climbing.
    if (expected.startsWith(QLatin1String("ORVANE_"))) {
        QCOMPARE(codeOf(result), expected);
        QCOMPARE(m_opened, QList<QUrl>());
        QVERIFY(!QFileInfo::exists(m_temp.filePath(QStringLiteral("outside-target/inner"))));
        QVERIFY(!QFileInfo::exists(m_temp.filePath(QStringLiteral("elsewhere"))));
        return;
    }
    // The expected path is the cleaned join, so "a\\b" expects ROOT/a/b and "." expects ROOT. That
    // folder must exist and be the one URL opened.
    const QString target = QDir::cleanPath(QDir(m_root).filePath(expected));
    QCOMPARE(valueOf(result), (QVariantMap{{"opened", true}, {"path", target}}));
    QVERIFY(QFileInfo(target).isDir());
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(target)});
}

// Unknown handles fail with the same not-found code for open, reveal and hash. A real handle is
// then obtained by extracting one base64-encoded file through extractAdocFiles, which places it
// under the root at the returned relativePath.
void TestDesktopBridge::fileHandlesOpenAndReveal()
{
    for (const char *method : {"sign:openLocalFile", "sign:revealLocalFile", "sign:hashFile"}) {
        const QVariantMap result = call(QLatin1String(method), {QStringLiteral("no-such-handle")});
        QCOMPARE(codeOf(result), QStringLiteral("ORVANE_SIGN_FILE_HANDLE_NOT_FOUND"));
    }
    const QVariantMap extracted = valueOf(
        call(QStringLiteral("sign:extractAdocFiles"),
             {QVariantMap{{"files", QVariantList{QVariantMap{{"filename", "inside.pdf"},
                                                             {"content_b64", QByteArray("%PDF-x").toBase64()}}}}}}));
    const QVariantMap file = extracted.value(QStringLiteral("files")).toList().value(0).toMap();
    const QString handle = file.value(QStringLiteral("id")).toString();
    QVERIFY(!handle.isEmpty());
    const QString path = m_root + QLatin1Char('/') + file.value(QStringLiteral("relativePath")).toString();

    // Opening hands the file's own URL to the opener.
    QCOMPARE(valueOf(call(QStringLiteral("sign:openLocalFile"), {handle})), (QVariantMap{{"opened", true}}));
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(path)});
    m_opened.clear();
    // Without a file manager on the bus the reveal opens the file's folder.
    QCOMPARE(valueOf(call(QStringLiteral("sign:revealLocalFile"), {handle})), (QVariantMap{{"revealed", true}}));
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(path).absolutePath())});
    m_opened.clear();
    // With the file deleted, reveal still succeeds and opens the same folder.
    QVERIFY(QFile::remove(path));
    QCOMPARE(valueOf(call(QStringLiteral("sign:revealLocalFile"), {handle})), (QVariantMap{{"revealed", true}}));
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(path).absolutePath())});
}

void TestDesktopBridge::storeAnswersKeepTheirShape_data()
{
    // The page's JSON byte for byte (keys sorted as the page receives them); ROOT is the local
    // root. Rows are arranged by the test function: a queue item that failed without a file, an
    // artifact recorded where its file is, one recorded where no file is.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("json");
    // A recorded artifact whose file is missing. The removal rows below nest it as its own only
    // unresolved candidate.
    const QString missingCandidate = QStringLiteral(
        R"({"artifactId":"art-gone","kind":"other","path":"ROOT/gone.pdf","reason":"FILE_NOT_FOUND",)"
        R"("relativePath":"gone.pdf","resolutionSource":"local_artifact","status":"MISSING"})");
    const QString queueCandidate = QStringLiteral(
        R"({"artifactId":"art-q","kind":"SIGNED","relativePath":"Pasirasyta/q.pdf","resolutionSource":"mirror_queue",)"
        R"("status":"FAILED"})");
    const QString notAvailable = QStringLiteral(
        R"("error":"ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE","message":"The exact local artifact is not available.",)"
        R"("opened":false,"path":"")");
    QTest::newRow("mirror status") << "sign:getMirrorStatus" << QVariantList{"art-q"}
                                   << R"({"artifactId":"art-q","lastError":"boom","status":"FAILED"})";
    QTest::newRow("artifact found")
        << "sign:getLocalArtifactStatus" << QVariantList{"art-local", "", ""}
        << R"({"artifactId":"art-local","kind":"signed","path":"ROOT/Pasirasyta/shape.pdf",)"
           R"("relativePath":"Pasirasyta/shape.pdf","resolutionSource":"local_artifact","status":"LOCAL"})";
    // chopped(1) drops the closing brace so the list can be appended. The answer is the candidate
    // itself plus "unresolvedCandidates" holding that same candidate.
    QTest::newRow("queue candidate without a file")
        << "sign:getLocalArtifactStatus" << QVariantList{"art-q", "", ""}
        << QString(queueCandidate).chopped(1) + R"(,"unresolvedCandidates":[)" + queueCandidate + "]}";
    // When no record knows the id, the caller's relative path is tried. Its missing file gives a
    // MISSING answer with an empty kind.
    QTest::newRow("expected path without a file")
        << "sign:getLocalArtifactStatus" << QVariantList{"art-none", "Kita/x.pdf", ""}
        << R"({"artifactId":"art-none","kind":"","path":"ROOT/Kita/x.pdf","reason":"FILE_NOT_FOUND",)"
           R"("relativePath":"Kita/x.pdf","resolutionSource":"expected_relative_path","status":"MISSING",)"
           R"("unresolvedCandidates":[{"artifactId":"art-none","kind":"","path":"ROOT/Kita/x.pdf",)"
           R"("reason":"FILE_NOT_FOUND","relativePath":"Kita/x.pdf","resolutionSource":"expected_relative_path",)"
           R"("status":"MISSING"}]})";
    // An id that no source knows gives UNKNOWN with an empty candidate list, while the empty id in
    // the next row gives UNKNOWN with no list at all.
    QTest::newRow("no source knows it") << "sign:getLocalArtifactStatus" << QVariantList{"art-none", "", ""}
                                        << R"({"artifactId":"art-none","status":"UNKNOWN","unresolvedCandidates":[]})";
    QTest::newRow("nothing asked") << "sign:getLocalArtifactStatus" << QVariantList{"", "", ""}
                                   << R"({"artifactId":"","status":"UNKNOWN"})";
    // Opening the folder of an unresolved artifact still succeeds as a call, but its value carries
    // the not-available code and message, with opened false and an empty path.
    QTest::newRow("open folder of an unknown artifact")
        << "sign:openLocalArtifactFolder" << QVariantList{"art-none", "", ""}
        << "{" + notAvailable + R"(,"status":"UNKNOWN"})";
    QTest::newRow("open folder of a queue item without a file")
        << "sign:openLocalArtifactFolder" << QVariantList{"art-q", "", ""}
        << "{" + notAvailable + R"(,"resolutionSource":"mirror_queue","status":"FAILED"})";
    // A local artifact opens its containing folder, with selected false.
    QTest::newRow("open folder of a local artifact")
        << "sign:openLocalArtifactFolder" << QVariantList{"art-local", "", ""}
        << R"({"folder":"ROOT/Pasirasyta","opened":true,"path":"ROOT/Pasirasyta/shape.pdf",)"
           R"("resolutionSource":"local_artifact","selected":false})";
    QTest::newRow("remove an artifact without a file")
        << "sign:removeLocalArtifact" << QVariantList{"art-gone"}
        << QString(missingCandidate).chopped(1) + R"(,"unresolvedCandidates":[)" + missingCandidate + "]}";
    // Removing by document and artifact counts each artifact's outcome. The artifact with no file
    // counts as missing, and nothing is removed or moved.
    QTest::newRow("remove a document's artifacts")
        << "sign:removeLocalDocumentArtifacts" << QVariantList{"doc-none", "art-gone"}
        << R"({"artifacts":[)" + QString(missingCandidate).chopped(1) + R"(,"unresolvedCandidates":[)"
               + missingCandidate + R"(]}],"documentId":"doc-none","kept":0,"missing":1,"movedToDeleted":0,"removed":0})";
}

// Each row sets up the same store contents. A signed file sits at Pasirasyta/shape.pdf. A server
// document gets a mirror queue item for art-q, marked FAILED with "boom" and with no file at its
// path. art-local is recorded at the existing file, and art-gone at a path where no file was
// written. The answer's value, as compact JSON with QJsonObject's sorted keys, must equal the
// row's text with ROOT replaced by the store's root.
void TestDesktopBridge::storeAnswersKeepTheirShape()
{
    QFETCH(QString, method);
    QFETCH(QVariantList, args);
    QFETCH(QString, json);
    QVERIFY(writeFile(m_root + QStringLiteral("/Pasirasyta/shape.pdf"), "%PDF-1.4 shape"));
    // The bridge's own store; its root is read back from it for the ROOT replacement.
    LocalStore *store = m_bridge->localStore();
    const QString root = store->localRoot();
    const QString documentId =
        store->createServerGeneratedDocument(QStringLiteral("Forma"), QStringLiteral("srv-shape")).value("id").toString();
    MirrorItem queued;
    queued.artifactId = QStringLiteral("art-q");
    queued.localDocumentId = documentId;
    queued.serverDocumentId = QStringLiteral("srv-shape");
    queued.serverVersionId = QStringLiteral("art-q");
    queued.downloadUrl = QStringLiteral("/sign/api/v1/documents/srv-shape/download");
    queued.relativePath = QStringLiteral("Pasirasyta/q.pdf");
    store->enqueueMirrorItem(queued);
    store->updateMirrorItem(QStringLiteral("art-q"), MirrorItemPatch::toStatus(QStringLiteral("FAILED"), "boom"));
    ArtifactRecord local;
    local.artifactId = QStringLiteral("art-local");
    local.path = root + QStringLiteral("/Pasirasyta/shape.pdf");
    local.kind = QStringLiteral("signed");
    store->recordArtifact(local);
    ArtifactRecord gone;
    gone.artifactId = QStringLiteral("art-gone");
    gone.path = root + QStringLiteral("/gone.pdf");
    store->recordArtifact(gone);

    const QVariantMap result = call(method, args);
    // A failing call prints its message, so a wrong setup shows its reason.
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(messageOf(result)));
    QCOMPARE(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(valueOf(result))).toJson(QJsonDocument::Compact)),
             QString(json).replace(QLatin1String("ROOT"), root));
}

void TestDesktopBridge::storeReconcilesBecomePageEvents()
{
    // A reconcile of the bridge's own store (the folder watch) reaches the page as two events.
    QStringList scripts;
    // Captures every script the bridge would run in the page instead of running it. The scope
    // guard clears the executor on any exit, including a failed comparison that returns early.
    m_bridge->setScriptExecutor([&](const QString &script) { scripts << script; });
    const auto clear = qScopeGuard([this] { m_bridge->setScriptExecutor({}); });
    QVERIFY(writeFile(m_root + QStringLiteral("/Watched.pdf"), "%PDF-1.4 watched"));
    // The first reconcile finds Watched.pdf. It sends the summary event, then the drop event
    // marked as coming from the watch and naming the file.
    m_bridge->localStore()->reconcileLocalRoot();
    QCOMPARE(scripts.size(), 2);
    QVERIFY(scripts.at(0).contains(QLatin1String(R"("type":"orvane-sign-local-root-reconciled")")));
    QVERIFY(scripts.at(1).contains(QLatin1String(R"("type":"orvane-sign-files-dropped")")));
    QVERIFY(scripts.at(1).contains(QLatin1String(R"("source":"watch")")));
    QVERIFY(scripts.at(1).contains(QLatin1String("Watched")));
    // Nothing imported: only the summary.
    scripts.clear();
    m_bridge->localStore()->reconcileLocalRoot();
    QCOMPARE(scripts.size(), 1);
}

// Each row lists which entries exist around an app folder at base/app, and which one the locator
// must return. The search order is the app folder, then its mw subfolder, then mw beside the app
// folder, then the base folder itself; each row removes the previous winner to expose the next. A
// folder named like the executable is skipped, and with nothing found the answer is empty.
void TestDesktopBridge::locatorOrder_data()
{
    QTest::addColumn<QStringList>("present"); // relative to the base folder; the app is in base/app
    QTest::addColumn<QString>("found");
    QTest::newRow("beside the app") << QStringList{"app/host", "app/mw/host", "mw/host", "host"} << "app/host";
    QTest::newRow("mw beside the app") << QStringList{"app/mw/host", "mw/host", "host"} << "app/mw/host";
    QTest::newRow("../mw") << QStringList{"mw/host", "host"} << "mw/host";
    QTest::newRow("parent folder") << QStringList{"host"} << "host";
    QTest::newRow("a folder of that name does not count") << QStringList{"app/host/"} << "";
    QTest::newRow("nowhere") << QStringList{} << "";
}

// Each row starts from a fresh temporary base. Entries ending in a slash are made as folders, the
// others as small script files.
void TestDesktopBridge::locatorOrder()
{
    QFETCH(QStringList, present);
    QFETCH(QString, found);
    QTemporaryDir base;
    QVERIFY(QDir().mkpath(base.filePath(QStringLiteral("app"))));
    for (const QString &relative : present) {
        if (relative.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(base.filePath(relative)));
        else
            QVERIFY(writeFile(base.filePath(relative), "#!/bin/sh\n"));
    }
    // An empty expectation is compared as a null QString; otherwise the expectation is the cleaned
    // absolute path.
    const QString expected = found.isEmpty() ? QString() : QDir::cleanPath(base.filePath(found));
    QCOMPARE(ExecutableLocator::locateIn(base.filePath(QStringLiteral("app")), QStringLiteral("host")), expected);
}

// A valid operation id is 1 to 128 characters of ASCII letters, digits, underscore and hyphen. A
// dot, slash, space, non-ASCII letter or trailing newline makes it invalid.
void TestDesktopBridge::revealRegistry_data()
{
    QTest::addColumn<QString>("operationId");
    QTest::addColumn<bool>("valid");
    QTest::newRow("letters digits _ -") << "op_1-A" << true;
    QTest::newRow("128 characters") << QString(128, QLatin1Char('a')) << true;
    QTest::newRow("129 characters") << QString(129, QLatin1Char('a')) << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("space") << "op 1" << false;
    QTest::newRow("dot") << "op.1" << false;
    QTest::newRow("slash") << "op/1" << false;
    QTest::newRow("non-ascii letter") << "opą" << false;
    QTest::newRow("trailing newline") << "op\n" << false;
}

// Registration succeeds only for a valid id, and never twice for the same id while it is
// registered. Lookup yields a handle only while the id is registered, and unregistering removes
// it. The unregister call is also made for invalid ids that were never registered.
void TestDesktopBridge::revealRegistry()
{
    QFETCH(QString, operationId);
    QFETCH(bool, valid);
    QCOMPARE(ArtifactRevealRegistry::isValidOperationId(operationId), valid);
    QCOMPARE(ArtifactRevealRegistry::registerOperation(operationId), valid);
    QVERIFY(!ArtifactRevealRegistry::registerOperation(operationId));
    QCOMPARE(bool(ArtifactRevealRegistry::lookup(operationId)), valid);
    ArtifactRevealRegistry::unregisterOperation(operationId);
    QVERIFY(!ArtifactRevealRegistry::lookup(operationId));
}

// The handles are fetched before any cancel, and their load() reports whether the operation was
// cancelled. Cancelling through the bridge flags only the named operation, and answers cancelled
// false for an id that was never registered. cancelAll then flags the rest.
void TestDesktopBridge::revealRegistryCancel()
{
    QVERIFY(ArtifactRevealRegistry::registerOperation(QStringLiteral("one")));
    QVERIFY(ArtifactRevealRegistry::registerOperation(QStringLiteral("two")));
    const auto one = ArtifactRevealRegistry::lookup(QStringLiteral("one"));
    const auto two = ArtifactRevealRegistry::lookup(QStringLiteral("two"));
    QCOMPARE(valueOf(call(QStringLiteral("sign:cancelArtifactReveal"), {QStringLiteral("one")})),
             (QVariantMap{{"operationId", "one"}, {"cancelled", true}}));
    QCOMPARE(valueOf(call(QStringLiteral("sign:cancelArtifactReveal"), {QStringLiteral("absent")})),
             (QVariantMap{{"operationId", "absent"}, {"cancelled", false}}));
    QVERIFY(one->load());
    QVERIFY(!two->load());
    ArtifactRevealRegistry::cancelAll();
    QVERIFY(two->load());
    // Both ids are unregistered, so the static registry holds neither of them after this test.
    ArtifactRevealRegistry::unregisterOperation(QStringLiteral("one"));
    ArtifactRevealRegistry::unregisterOperation(QStringLiteral("two"));
}

QTEST_MAIN(TestDesktopBridge)
#include "test_desktopbridge.moc"
