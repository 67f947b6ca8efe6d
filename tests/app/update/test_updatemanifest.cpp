// The manifest rules one row each, in their order, with the edges that matter (sizes at and
// over the limits, pre-release and build metadata, origins and ports, strict Base64), and the
// semantic-version order.
#include "update/semanticversion.h"
#include "update/updatemanifest.h"

#include <QJsonDocument>
#include <QTest>

namespace {

const QString kFeed = QStringLiteral("https://updates.orvane.example/downloads/sign/desktop/win/next/stable/latest.json");
const QString kInstalled = QStringLiteral("0.2.5");
const QString kFolder = QStringLiteral("https://updates.orvane.example/downloads/sign/desktop/win/next/stable/");

// Base64 of 64 identical bytes, the length of a SHA-512 digest, so the default manifest passes the
// digest rule; readinessRecordRoundTrip later expects these same 64 bytes back after decoding.
QString digest64() { return QString::fromLatin1(QByteArray(64, '\x5A').toBase64()); }

// The installer name embeds the version, so passing another version keeps the version, file name
// and URL consistent with each other, and rows such as "pre-release, though newer" then fail on
// the version rule alone.
QJsonObject validManifest(const QString &version = QStringLiteral("0.3.0"), const QString &folder = kFolder)
{
    const QString name = QStringLiteral("OrvaneSignNextSetup-%1.exe").arg(version);
    return QJsonObject{{QStringLiteral("schemaVersion"), 1},
                       {QStringLiteral("product"), QStringLiteral("Orvane Sign Next")},
                       {QStringLiteral("version"), version},
                       {QStringLiteral("buildId"), QStringLiteral("2026.12.13-r1")},
                       {QStringLiteral("installerFileName"), name},
                       {QStringLiteral("installerUrl"), folder + name},
                       {QStringLiteral("installerSize"), 1048576},
                       {QStringLiteral("sha512"), digest64()},
                       {QStringLiteral("publisher"), QStringLiteral("Quorvent, UAB")}};
}

// The manifest with the given members replaced (a null value removes the member).
QByteArray with(QJsonObject changes, const QJsonObject &base = validManifest())
{
    // The default argument builds a fresh validManifest() on each call, and the copy here leaves
    // the caller's base untouched.
    QJsonObject object = base;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // A null QJsonValue means "remove", so this helper can never produce a member whose value
        // is JSON null.
        if (it.value().isNull())
            object.remove(it.key());
        else
            object.insert(it.key(), it.value());
    }
    // Compact output has no trailing newline, so the last byte is the closing brace; both paddedTo
    // and the "cut short" row depend on that.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Grows the valid manifest to exactly size bytes by putting spaces before the closing brace,
// leaving the JSON content unchanged. For example, a 400-byte manifest is chopped to 399 bytes,
// then gets 65536 - 399 - 1 = 65136 spaces and '}', for 65536 in all. size must exceed the compact
// length, or the space count goes negative.
QByteArray paddedTo(int size)
{
    QByteArray bytes = with({});
    bytes.chop(1);
    bytes += QByteArray(size - bytes.size() - 1, ' ') + '}';
    return bytes;
}

}  // namespace

// Data-driven Qt Test: each *_data slot fills a table, and its matching slot runs once per row,
// reading the columns with QFETCH.
class TestUpdateManifest : public QObject
{
    Q_OBJECT
private slots:
    void rules_data();
    void rules();
    void readinessRecordRoundTrip();
    void versionOrder_data();
    void versionOrder();
};

void TestUpdateManifest::rules_data()
{
    // An empty error column means the manifest must be accepted; otherwise it holds the exact
    // message expected.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("feed");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("newer");

    // Messages are compared as exact text, so any change to the parser's wording must be copied
    // here.
    const QString size = QStringLiteral("Update manifest size is invalid.");
    const QString json = QStringLiteral("Update manifest is not valid JSON.");
    const QString schema = QStringLiteral("Update manifest product or schema is invalid.");
    const QString version = QStringLiteral("Update version must be a stable semantic version.");
    const QString installed = QStringLiteral("Installed application version is invalid.");
    const QString buildId = QStringLiteral("Update build identity is invalid.");
    const QString publisher = QStringLiteral("Update publisher is not trusted.");
    const QString sha = QStringLiteral("Update SHA-512 digest is invalid.");
    const QString installerSize = QStringLiteral("Update installer size is invalid.");
    const QString url = QStringLiteral("Update installer URL is invalid.");
    const QString fileName = QStringLiteral("Update installer filename is invalid.");
    const QString origin = QStringLiteral("Update installer origin is not trusted.");
    const QString name = QStringLiteral("OrvaneSignNextSetup-0.3.0.exe");
    // The defaults are not newer, the standard feed, the local flag off and installed 0.2.5, so
    // most rows give only the bytes and the expected error.
    auto row = [&](const char *label, const QByteArray &bytes, const QString &error, bool newer = false,
                   const QString &feed = kFeed, bool local = false, const QString &installedVersion = kInstalled) {
        QTest::newRow(label) << bytes << feed << installedVersion << local << error << newer;
    };

    row("valid and newer", with({}), QString(), true);
    row("same version", with({}, validManifest(QStringLiteral("0.2.5"))), QString(), false);
    row("older version", with({}, validManifest(QStringLiteral("0.1.9"))), QString(), false);
    // The size limit is inclusive: 65536 bytes pass and 65537 fail.
    row("exactly 65536 bytes", paddedTo(65536), QString(), true);
    row("65537 bytes", paddedTo(65537), size);
    // Empty input must report the size message rather than the JSON one.
    row("empty", QByteArray(), size);
    row("an array", "[1,2]", json);
    // Dropping the final brace leaves truncated JSON.
    row("cut short", with({}).chopped(1), json);
    row("schema 2", with({{"schemaVersion", 2}}), schema);
    // Types are strict: the string "1" is refused where the number 1 is required.
    row("schema as text", with({{"schemaVersion", "1"}}), schema);
    row("other product", with({{"product", "Orvane Sign"}}), schema);
    // QJsonValue() removes the member through with().
    row("product missing", with({{"product", QJsonValue()}}), schema);
    // Pre-releases are refused even when they would order above 0.2.5, while build metadata in the
    // next row is accepted.
    row("pre-release, though newer", with({}, validManifest(QStringLiteral("0.3.0-rc.1"))), version);
    row("build metadata accepted", with({}, validManifest(QStringLiteral("0.3.0+build.7"))), QString(), true);
    row("leading zero", with({}, validManifest(QStringLiteral("0.03.0"))), version);
    row("two numbers", with({}, validManifest(QStringLiteral("0.3"))), version);
    // Only the version member changes here; the installer name still carries 0.3.0, yet the
    // expected error is the version one.
    row("version as number", with({{"version", 3}}), version);
    row("version trimmed", with({{"version", " 0.3.0 "}}), QString(), true);
    // A valid manifest paired with an installed version of only two numbers must give its own
    // message.
    row("installed version invalid", with({}), installed, false, kFeed, false, QStringLiteral("0.2"));
    row("build id with a space", with({{"buildId", "2026 r1"}}), buildId);
    // Together with the next row, this sets the build-id length limit at 128 inclusive.
    row("build id of 129 characters", with({{"buildId", QString(129, QLatin1Char('b'))}}), buildId);
    row("build id of 128 characters", with({{"buildId", QString(128, QLatin1Char('b'))}}), QString(), true);
    row("other publisher", with({{"publisher", "Quorvent UAB"}}), publisher);
    row("publisher trimmed", with({{"publisher", "  Quorvent, UAB "}}), QString(), true);
    row("digest of 63 bytes", with({{"sha512", QString::fromLatin1(QByteArray(63, 'x').toBase64())}}), sha);
    // Replaces one character inside the valid encoding with '*', which is outside the Base64
    // alphabet.
    row("digest with an invalid character", with({{"sha512", QString(digest64()).replace(5, 1, QLatin1Char('*'))}}), sha);
    // The URL-safe alphabet must be refused; only standard Base64 is accepted.
    row("digest in URL-safe Base64", with({{"sha512", QString::fromLatin1(QByteArray(64, '\xFB').toBase64(QByteArray::Base64UrlEncoding))}}), sha);
    row("size 0", with({{"installerSize", 0}}), installerSize);
    // Sizes are written as doubles because JSON numbers are doubles; 536870912 (512 MiB) is the
    // inclusive upper bound.
    row("size 536870912", with({{"installerSize", 536870912.0}}), QString(), true);
    row("size 536870913", with({{"installerSize", 536870913.0}}), installerSize);
    row("size as text", with({{"installerSize", "1048576"}}), installerSize);
    // The size must be a whole number, not merely lie in range.
    row("size with a fraction", with({{"installerSize", 1048576.5}}), installerSize);
    // The installer URL must be absolute and carry no query, fragment or user information.
    row("URL with a query", with({{"installerUrl", kFolder + name + QLatin1String("?x=1")}}), url);
    row("URL with a fragment", with({{"installerUrl", kFolder + name + QLatin1String("#x")}}), url);
    row("URL with user information", with({{"installerUrl", QStringLiteral("https://u:p@updates.orvane.example/") + name}}), url);
    row("relative URL", with({{"installerUrl", name}}), url);
    row("file name with a folder", with({{"installerFileName", QLatin1String("x/") + name}}), fileName);
    row("file name with a Windows folder", with({{"installerFileName", QLatin1String("x\\") + name}}), fileName);
    // The file name must equal the last path segment of the installer URL.
    row("file name other than the URL's", with({{"installerUrl", kFolder + QLatin1String("setup.exe")}}), fileName);
    row("file name of another version", with({{"installerFileName", "OrvaneSignNextSetup-0.2.9.exe"}}), fileName);
    row("installer on another host", with({{"installerUrl", QLatin1String("https://cdn.orvane.example/") + name}}), origin);
    row("installer on another port", with({{"installerUrl", QLatin1String("https://updates.orvane.example:8443/") + name}}), origin);
    // An explicit 443 counts as the https default port, and the host in capitals still matches, so
    // neither changes the origin.
    row("default port written out", with({{"installerUrl", QLatin1String("https://updates.orvane.example:443/") + name}}), QString(), true);
    row("host in capitals", with({{"installerUrl", QLatin1String("https://UPDATES.orvane.example/") + name}}), QString(), true);
    // The scheme is part of the origin, so http under an https feed is refused.
    row("http installer under an https feed", with({{"installerUrl", QLatin1String("http://updates.orvane.example/") + name}}), origin);
    // The local flag admits an http feed on the loopback address; the rows below expect refusal
    // without the flag, and refusal for a non-loopback http host even with the flag.
    const QString localFeed = QStringLiteral("http://127.0.0.1:8000/latest.json");
    const QByteArray localManifest = with({{"installerUrl", QLatin1String("http://127.0.0.1:8000/") + name}});
    row("local http feed with the flag", localManifest, QString(), true, localFeed, true);
    row("local http feed without the flag", localManifest, origin, false, localFeed, false);
    row("http feed on another host with the flag",
        with({{"installerUrl", QLatin1String("http://updates.orvane.example/") + name}}), origin, false,
        QStringLiteral("http://updates.orvane.example/latest.json"), true);
    // A relative feed URL has no origin, so no installer can match it.
    row("feed without an origin", with({}), origin, false, QStringLiteral("latest.json"));
}

void TestUpdateManifest::rules()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, feed);
    QFETCH(QString, installed);
    QFETCH(bool, local);
    QFETCH(QString, error);
    QFETCH(bool, newer);
    const ManifestCheck check = parseManifest(bytes, QUrl(feed), installed, local);
    QCOMPARE(check.error, error);
    // ok must agree with an empty error, so no row may pass and also carry a message.
    QCOMPARE(check.ok, error.isEmpty());
    QCOMPARE(check.newer, newer);
    if (check.ok) {
        // The stored digest is the 64 decoded bytes, not the Base64 text.
        QCOMPARE(check.manifest.sha512.size(), 64);
        QVERIFY(check.manifest.installerSize >= 1);
    }
}

// Serialises a parsed manifest with toJson and parses it again under the same feed, so the stored
// record must keep every member the rules require and reproduce identical JSON.
void TestUpdateManifest::readinessRecordRoundTrip()
{
    const ManifestCheck first = parseManifest(with({}), QUrl(kFeed), kInstalled, false);
    QVERIFY(first.ok);
    const QByteArray record = QJsonDocument(first.manifest.toJson()).toJson(QJsonDocument::Compact);
    const ManifestCheck again = parseManifest(record, QUrl(kFeed), kInstalled, false);
    QVERIFY2(again.ok, qPrintable(again.error));
    QCOMPARE(again.manifest.toJson(), first.manifest.toJson());
    // Checks that the digest decodes back to the exact bytes that digest64 encoded.
    QCOMPARE(again.manifest.sha512, QByteArray(64, '\x5A'));
}

void TestUpdateManifest::versionOrder_data()
{
    QTest::addColumn<QString>("lower");
    QTest::addColumn<QString>("higher");
    // The precedence chain of the semantic-versioning rules, step by step.
    const QStringList chain{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                            "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.9.0", "1.10.0", "2.0.0"};
    // Only neighbours are paired: 12 entries give 11 rows, each expecting the left entry to order
    // below the right.
    for (int i = 0; i + 1 < chain.size(); ++i)
        QTest::newRow(qPrintable(chain.at(i) + QLatin1String(" < ") + chain.at(i + 1))) << chain.at(i) << chain.at(i + 1);
    // Numeric identifiers order below alphanumeric ones.
    QTest::newRow("numeric below alphanumeric") << "1.0.0-9" << "1.0.0-a";
    // These identifiers exceed the 64-bit range (23 digits), yet the row expects them to compare
    // by numeric value.
    QTest::newRow("huge numeric identifiers") << "1.0.0-99999999999999999999998" << "1.0.0-99999999999999999999999";
}

void TestUpdateManifest::versionOrder()
{
    QFETCH(QString, lower);
    QFETCH(QString, higher);
    const SemanticVersion a = SemanticVersion::parse(lower);
    const SemanticVersion b = SemanticVersion::parse(higher);
    // Both strings must parse, and the order must be antisymmetric and reflexive.
    QVERIFY(a.isValid() && b.isValid());
    QVERIFY(SemanticVersion::compare(a, b) < 0);
    QVERIFY(SemanticVersion::compare(b, a) > 0);
    QCOMPARE(SemanticVersion::compare(a, a), 0);
    // Build metadata takes no part in the order.
    QCOMPARE(SemanticVersion::compare(SemanticVersion::parse(higher + QLatin1String("+b.1")), b), 0);
}

// A main without a GUI suits a test that needs no widgets; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateManifest)
#include "test_updatemanifest.moc"
