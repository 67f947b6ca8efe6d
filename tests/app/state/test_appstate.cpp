/*
 * Checks AppState and its helpers: activation-link parsing, normalisation of stored delete
 * settings, signer profile, theme, recovery from a missing or corrupt device.json, keeping unknown
 * keys, protection of the device secret with a "dpapi:" prefix, and the file modes of key, state,
 * command and log files. init() deletes device.json before every test, and most tests read results
 * through a fresh AppState, so each value is checked after it was saved to disk and loaded again.
 * main() also acts as a child helper: given --print-device-secret, it prints the activation state
 * and the secret. activationPersistsAcrossProcesses runs that helper to read device.json in a new
 * process, with the same environment or with another home.
 */
#include "shell/applicationidentity.h"
#include "state/appstate.h"
#include "shell/singleinstance.h"
#include "secretprotector.h"

#include <QtTest>

#include <sys/stat.h>

namespace {

// The AppState exists only to get the path. The parent directory is created first, and Truncate
// replaces any earlier content. A failed open makes QVERIFY return from this helper and marks the
// test failed.
void writeDeviceFile(const QByteArray &content)
{
    AppState probe;
    QDir().mkpath(QFileInfo(probe.deviceFilePath()).absolutePath());
    QFile file(probe.deviceFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The secret holds a non-ASCII character so the UTF-8 round trip is checked, and the profile
// carries its own visual_position, which the signer-profile test compares against.
QJsonObject activationResponse()
{
    return QJsonObject{{"ok", true},
                       {"device_id", "dev-1"},
                       {"device_secret", "s3cr3t-ü"},
                       {"workspace_id", "ws-1"},
                       {"license", QJsonObject{{"plan", "team"}}},
                       {"signer_profile", QJsonObject{{"visual_position", "middle"}, {"email", "a@b.example"}}}};
}

// Runs this test binary again as a child, to read device.json in a fresh process.
QString secretInChildProcess(const QProcessEnvironment &environment)
{
    // The child gets only the given environment. A timeout yields "<timeout>", so the caller's
    // comparison fails with readable output instead of hanging.
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--print-device-secret")});
    if (!child.waitForFinished(20000))
        return QStringLiteral("<timeout>");
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

}  // namespace

class TestAppState : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void activationLinks_data();
    void activationLinks();
    void deleteSettingsNormalisation_data();
    void deleteSettingsNormalisation();
    void signerProfileAndVisualPosition();
    void themeReadsBackExactly();
    void missingOrCorruptDeviceFile_data();
    void missingOrCorruptDeviceFile();
    void unknownKeysSurviveSave();
    void secretTexts_data();
    void secretTexts();
    void activationPersistsAcrossProcesses();
    void keyFileIsPrivate();
    void stateFilesArePrivate();
    void keyFileWithAWrongModeIsRepairedNotDropped();
    void statusObjectDefaults();
};

void TestAppState::init()
{
    QFile::remove(AppState().deviceFilePath());
}

void TestAppState::activationLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QString>("apiBase");
    // In these rows the scheme and action match without regard to case, the link is trimmed, the
    // code is percent-decoded and trimmed, the workspace is decoded as UTF-8, and an accepted
    // api_base is cut down to its scheme and host.
    QTest::newRow("with host") << "orvanesign://activate?code=ABC-123&workspace=acme" << "" << "ABC-123" << "acme" << "";
    QTest::newRow("path form") << "orvanesign:activate?code=X1" << "" << "X1" << "" << "";
    QTest::newRow("capitals") << "  ORVANESIGN://ACTIVATE?code=Q  " << "" << "Q" << "" << "";
    QTest::newRow("decoded and trimmed") << "orvanesign://activate?code=%20a%2Fb%20&workspace=Ac%C4%97" << "" << "a/b" << "Acė" << "";
    QTest::newRow("trusted api base") << "orvanesign://activate?code=c&api_base=https%3A%2F%2Fstaging.sign.orvane.example%2Fsign%2Fapi%2Fv1%2F"
                                      << "" << "c" << "" << "https://staging.sign.orvane.example";
    // In every error row ok is false and code, workspace and apiBase are all empty.
    QTest::newRow("invalid") << "orvanesign://act ivate?code=c" << "ORVANE_SIGN_ACTIVATION_LINK_INVALID" << "" << "" << "";
    QTest::newRow("other scheme") << "https://activate?code=c" << "ORVANE_SIGN_ACTIVATION_LINK_SCHEME_UNSUPPORTED" << "" << "" << "";
    QTest::newRow("other action") << "orvanesign://login?code=c" << "ORVANE_SIGN_ACTIVATION_LINK_ACTION_UNSUPPORTED" << "" << "" << "";
    QTest::newRow("no action") << "orvanesign:?code=c" << "ORVANE_SIGN_ACTIVATION_LINK_ACTION_UNSUPPORTED" << "" << "" << "";
    QTest::newRow("code only spaces") << "orvanesign://activate?code=%20%20" << "ORVANE_SIGN_ACTIVATION_CODE_MISSING" << "" << "" << "";
    QTest::newRow("no code") << "orvanesign://activate?workspace=w" << "ORVANE_SIGN_ACTIVATION_CODE_MISSING" << "" << "" << "";
    QTest::newRow("untrusted api base") << "orvanesign://activate?code=c&api_base=https%3A%2F%2Fevil.example"
                                        << "ORVANE_SIGN_ACTIVATION_API_BASE_UNTRUSTED" << "" << "" << "";
    QTest::newRow("portal is no api base") << "orvanesign://activate?code=c&api_base=https://portal.orvane.example"
                                           << "ORVANE_SIGN_ACTIVATION_API_BASE_UNTRUSTED" << "" << "" << "";
    // A present but empty or blank api_base counts as untrusted instead of being treated as
    // absent.
    QTest::newRow("empty api base is present, and untrusted") << "orvanesign://activate?code=c&api_base="
                                                              << "ORVANE_SIGN_ACTIVATION_API_BASE_UNTRUSTED" << "" << "" << "";
    QTest::newRow("blank api base") << "orvanesign://activate?code=c&api_base=%20"
                                    << "ORVANE_SIGN_ACTIVATION_API_BASE_UNTRUSTED" << "" << "" << "";
    // A local address is rejected here, since this test never sets
    // ORVANE_SIGN_ALLOW_LOCAL_API_BASE.
    QTest::newRow("local api base without flag") << "orvanesign://activate?code=c&api_base=http://127.0.0.1:8000"
                                                 << "ORVANE_SIGN_ACTIVATION_API_BASE_UNTRUSTED" << "" << "" << "";
}

void TestAppState::activationLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, error);
    QFETCH(QString, code);
    QFETCH(QString, workspace);
    QFETCH(QString, apiBase);
    const ActivationLink parsed = parseActivationLink(link);
    // ok must be true exactly when no error code is expected, and every field is compared even on
    // failure.
    QCOMPARE(parsed.ok, error.isEmpty());
    QCOMPARE(parsed.errorCode, error);
    QCOMPARE(parsed.code, code);
    QCOMPARE(parsed.workspace, workspace);
    QCOMPARE(parsed.apiBase, apiBase);
}

void TestAppState::deleteSettingsNormalisation_data()
{
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("byMonth");
    QTest::newRow("missing") << QJsonValue() << "move_to_deleted_folder" << "Istrinta" << true;
    QTest::newRow("not an object") << QJsonValue(QStringLiteral("x")) << "move_to_deleted_folder" << "Istrinta" << true;
    QTest::newRow("keep") << QJsonValue(QJsonObject{{"deletedFileAction", "keep_local_files"}, {"groupDeletedByMonth", false}})
                          << "keep_local_files" << "Istrinta" << false;
    // An action outside the known values falls back to move_to_deleted_folder. A string "false" is
    // not taken as a bool, so grouping stays true.
    QTest::newRow("unknown action, string bool") << QJsonValue(QJsonObject{{"deletedFileAction", "Delete_Permanently"}, {"groupDeletedByMonth", "false"}})
                                                 << "move_to_deleted_folder" << "Istrinta" << true;
    // " a:b. . " is trimmed to "a:b. .", the colon becomes '_', and the trailing dots and spaces
    // are stripped, which leaves "a_b".
    QTest::newRow("forbidden characters") << QJsonValue(QJsonObject{{"deletedFolderName", " a:b. . "}}) << "move_to_deleted_folder" << "a_b" << true;
    QTest::newRow("only dots") << QJsonValue(QJsonObject{{"deletedFolderName", "...."}}) << "move_to_deleted_folder" << "Istrinta" << true;
    // The slash, backslash, tab and bar each become '_', so "x/\\\t|y" becomes "x____y".
    QTest::newRow("control and slashes") << QJsonValue(QJsonObject{{"deletedFolderName", "x/\\\t|y"}}) << "move_to_deleted_folder" << "x____y" << true;
    // 100 ASCII characters are cut to 80. 100 U+0105 characters are cut to 80, which is 160 UTF-8
    // bytes. 70 four-byte characters are cut to 40, also 160 bytes and 80 UTF-16 units, with no
    // surrogate pair split.
    QTest::newRow("long name cut") << QJsonValue(QJsonObject{{"deletedFolderName", QString(100, 'k')}}) << "move_to_deleted_folder" << QString(80, 'k') << true;
    QTest::newRow("long two-byte name cut to the byte limit")
        << QJsonValue(QJsonObject{{"deletedFolderName", QString(100, QChar(0x0105))}}) << "move_to_deleted_folder"
        << QString(80, QChar(0x0105)) << true;
    QTest::newRow("long four-byte name cut by whole characters")
        << QJsonValue(QJsonObject{{"deletedFolderName", QString::fromUtf8("\xF0\x9F\x93\x84").repeated(70)}})
        << "move_to_deleted_folder" << QString::fromUtf8("\xF0\x9F\x93\x84").repeated(40) << true;
    // 79 'k' + ". x" has 82 characters. Cutting to 80 leaves 79 'k' plus ".", and that trailing
    // dot is then stripped.
    QTest::newRow("cut exposes a dot") << QJsonValue(QJsonObject{{"deletedFolderName", QString(79, 'k') + ". x"}}) << "move_to_deleted_folder" << QString(79, 'k') << true;
}

void TestAppState::deleteSettingsNormalisation()
{
    QFETCH(QJsonValue, stored);
    QFETCH(QString, action);
    QFETCH(QString, folder);
    QFETCH(bool, byMonth);
    AppState state;
    // An object is saved through the setter. Any other value is checked against the defaults a
    // fresh state reports. Either way the reloaded state must hold exactly the three normalised
    // keys.
    if (stored.isObject())
        state.setLocalDeleteSettings(stored.toObject());
    else
        QCOMPARE(AppState::normalizeDeleteSettings(stored), state.localDeleteSettings());
    AppState reloaded;
    const QJsonObject settings = reloaded.localDeleteSettings();
    QCOMPARE(settings.size(), 3);
    QCOMPARE(settings.value("deletedFileAction").toString(), action);
    QCOMPARE(settings.value("deletedFolderName").toString(), folder);
    QCOMPARE(settings.value("groupDeletedByMonth").toBool(), byMonth);
}

void TestAppState::signerProfileAndVisualPosition()
{
    AppState state;
    state.applyActivation(activationResponse(), QString());
    QJsonObject profile = state.signerProfile();
    // The response's "middle" does not show up here. toBool(true) as the fallback makes a missing
    // "bound" key fail the check.
    QCOMPARE(profile.value("visual_position").toString(), QStringLiteral("top_left"));
    QCOMPARE(profile.value("email").toString(), QStringLiteral("a@b.example"));
    QCOMPARE(profile.value("visual_positions").toArray(), AppState::visualPositions());
    QCOMPARE(profile.value("bound").toBool(true), false);

    QSignalSpy changed(&state, &AppState::changed);
    // "middle" produces no changed signal, while "bottom_right" produces one. A fresh AppState
    // then reads back both the new position and the picked flag.
    state.setVisualPosition(QStringLiteral("middle"));
    QCOMPARE(changed.count(), 0);
    state.setVisualPosition(QStringLiteral("bottom_right"));
    QCOMPARE(changed.count(), 1);
    profile = AppState().signerProfile();
    QCOMPARE(profile.value("visual_position").toString(), QStringLiteral("bottom_right"));
    QCOMPARE(profile.value("visual_position_picked").toBool(), true);
}

void TestAppState::themeReadsBackExactly()
{
    AppState state;
    // Only the exact lowercase "dark" is kept. "Dark" written straight into the file loads as the
    // default "light".
    QCOMPARE(state.theme(), QStringLiteral("light"));
    state.setTheme(QStringLiteral("dark"));
    QCOMPARE(AppState().theme(), QStringLiteral("dark"));
    writeDeviceFile(R"({"theme":"Dark"})");
    QCOMPARE(AppState().theme(), QStringLiteral("light"));
}

void TestAppState::missingOrCorruptDeviceFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("truncated json") << QByteArray(R"({"activation":{"deviceId":"d")");
    QTest::newRow("array") << QByteArray("[1,2]");
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3);
}

void TestAppState::missingOrCorruptDeviceFile()
{
    QFETCH(QByteArray, content);
    // A null array means no file is written. load() succeeds only in that case, yet every row must
    // end unactivated with the default root and app URL. The binary row passes length 3 so its NUL
    // byte is written.
    if (!content.isNull())
        writeDeviceFile(content);
    AppState state;
    QString error;
    QCOMPARE(state.load(&error), content.isNull());
    QVERIFY(!state.isActivated());
    QCOMPARE(state.localRoot(), AppState::defaultLocalRoot());
    QCOMPARE(state.appUrl(), QStringLiteral("/sign/app/documents/"));
    // The next save replaces the broken file with a valid one.
    state.setTheme(QStringLiteral("dark"));
    QCOMPARE(AppState().theme(), QStringLiteral("dark"));
}

void TestAppState::unknownKeysSurviveSave()
{
    // The blank stored localRoot is replaced, setLocalRoot trims the surrounding spaces and
    // creates the directory, and the saved file still carries futureKey.
    writeDeviceFile(R"({"futureKey":{"a":1},"localRoot":"  "})");
    AppState state;
    state.setLocalRoot(QStringLiteral("  %1  ").arg(QDir::homePath() + "/docs"));
    QFile file(state.deviceFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(root.value("futureKey").toObject().value("a").toInt(), 1);
    QCOMPARE(root.value("localRoot").toString(), QDir::homePath() + "/docs");
    QVERIFY(QFileInfo(QDir::homePath() + "/docs").isDir());
}

void TestAppState::secretTexts_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");
    // A "plain:" prefix holds base64 of the UTF-8 bytes. A prefix in other case, a missing prefix,
    // an undecryptable body or an empty body all give an empty string.
    QTest::newRow("plain") << QString("plain:" + QString::fromLatin1(QByteArray("päss").toBase64())) << "päss";
    QTest::newRow("unknown prefix") << "DPAPI:AAAA" << "";
    QTest::newRow("no prefix") << "c2VjcmV0" << "";
    QTest::newRow("dpapi garbage") << "dpapi:bm90IGEgYmxvYg==" << "";
    QTest::newRow("dpapi empty") << "dpapi:" << "";
}

void TestAppState::secretTexts()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    QCOMPARE(AppState::unprotectSecret(stored), expected);
    const QString roundTrip = AppState::protectSecret(QStringLiteral("ž-secret"));
    // The protected form carries the prefix and does not contain the plaintext word.
    QVERIFY(roundTrip.startsWith(QLatin1String("dpapi:")));
    QVERIFY(!roundTrip.contains(QLatin1String("secret")));
    QCOMPARE(AppState::unprotectSecret(roundTrip), QStringLiteral("ž-secret"));
}

void TestAppState::activationPersistsAcrossProcesses()
{
    AppState state;
    QSignalSpy changed(&state, &AppState::changed);
    state.applyActivation(activationResponse(), QString());
    // applyActivation emits changed twice, as the inline note says.
    QCOMPARE(changed.count(), 2);  // setLocalRoot, then the activation itself
    QVERIFY(state.isActivated());
    QVERIFY(state.activation().value("deviceSecretProtected").toString().startsWith("dpapi:"));

    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QCOMPARE(secretInChildProcess(environment), QStringLiteral("activated s3cr3t-ü"));

    // Another user: the same device.json, but a different home and so a different key.
    QTemporaryDir otherHome;
    QProcessEnvironment other = environment;
    other.insert(QStringLiteral("XDG_DATA_HOME"), otherHome.path() + "/data");
    QDir().mkpath(otherHome.path() + "/data/" + QCoreApplication::organizationName() + "/"
                  + QCoreApplication::applicationName());
    QVERIFY(QFile::copy(state.deviceFilePath(), otherHome.path() + "/data/" + QCoreApplication::organizationName() + "/"
                                                    + QCoreApplication::applicationName() + "/device.json"));
    QCOMPARE(secretInChildProcess(other), QStringLiteral("not-activated"));
}

// Returns only the permission bits, for example 0600, or -1 when stat fails.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

void TestAppState::keyFileIsPrivate()
{
    // Protecting a value creates the key file on first use, so its mode and its directory's mode
    // can be checked.
    AppState::protectSecret(QStringLiteral("x"));
    QCOMPARE(modeOf(SecretProtector::keyFilePath()), 0600);
    QCOMPARE(modeOf(QFileInfo(SecretProtector::keyFilePath()).absolutePath()), 0700);
}

void TestAppState::stateFilesArePrivate()
{
    ::umask(022);   // what a desktop session usually has
    AppState state;
    state.applyActivation(QJsonObject{{"device_id", "d"}, {"device_secret", "s"}, {"workspace_id", "w"}}, QString());
    QCOMPARE(modeOf(state.deviceFilePath()), 0600);
    QCOMPARE(modeOf(QFileInfo(state.deviceFilePath()).absolutePath()), 0700);
    // Exactly one command file is expected, and it is removed at the end so the next run also
    // finds one.
    QVERIFY(SingleInstance::writeHandoffCommand(QStringLiteral("orvanesign://activate?code=C")));
    const QFileInfoList commands = QDir(SingleInstance::commandsDirectory()).entryInfoList(QDir::Files);
    QCOMPARE(commands.size(), 1);
    QCOMPARE(modeOf(commands.first().absoluteFilePath()), 0600);
    QCOMPARE(modeOf(SingleInstance::commandsDirectory()), 0700);
    QCOMPARE(modeOf(SingleInstance::appDataDirectory()), 0700);
    QCOMPARE(modeOf(SingleInstance::logFilePath()), 0600);
    QFile::remove(commands.first().absoluteFilePath());
}

void TestAppState::keyFileWithAWrongModeIsRepairedNotDropped()
{
    const QString stored = AppState::protectSecret(QStringLiteral("before-restore"));
    QVERIFY(stored.startsWith(QLatin1String("dpapi:")));
    // After a chmod to 0644 the old value must still decrypt, with the expected warning. The mode
    // goes back to 0600, and new values can still be protected, so the key is repaired in place
    // rather than replaced.
    QVERIFY(::chmod(QFile::encodeName(SecretProtector::keyFilePath()).constData(), 0644) == 0);   // a restored backup
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("readable by other users .*set to 0600")));
    QCOMPARE(AppState::unprotectSecret(stored), QStringLiteral("before-restore"));
    QCOMPARE(modeOf(SecretProtector::keyFilePath()), 0600);
    QVERIFY(AppState::protectSecret(QStringLiteral("after")).startsWith(QLatin1String("dpapi:")));
}

void TestAppState::statusObjectDefaults()
{
    AppState state;
    const QJsonObject status = state.statusObject();
    // Each fallback passed to toBool is the opposite of the expected value, so a missing key
    // fails. Passed-in fields override the defaults, and the result has 12 keys.
    QCOMPARE(status.value("version").toString(), QStringLiteral("0.2.5"));
    QCOMPARE(status.value("activated").toBool(true), false);
    QCOMPARE(status.value("helperAvailable").toBool(false), true);
    QCOMPARE(status.value("helperRuntime").toString(), QStringLiteral("next"));
    QCOMPARE(status.value("license").toObject(), QJsonObject());
    const QJsonObject withRuntime = state.statusObject(QJsonObject{{"helperAvailable", false}, {"helperRuntimePath", "/opt/x"}});
    QCOMPARE(withRuntime.value("helperAvailable").toBool(true), false);
    QCOMPARE(withRuntime.value("helperRuntimePath").toString(), QStringLiteral("/opt/x"));
    QCOMPARE(withRuntime.size(), 12);
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    applyApplicationIdentity();
    // The helper mode is checked before QTest runs, and after the identity is applied, so the
    // child resolves the same org and application paths as the parent test.
    if (application.arguments().contains(QStringLiteral("--print-device-secret"))) {
        AppState state;
        QTextStream(stdout) << (state.isActivated() ? "activated " : "not-activated ") << state.deviceSecret() << '\n';
        return 0;
    }
    TestAppState test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_appstate.moc"
