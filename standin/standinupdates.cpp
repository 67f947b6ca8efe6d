// The stand-in's update feed: the manifest of the published installer (or one with a chosen
// rule broken) and the installer itself, streamed from disk, with the download faults.
#include "standinserver.h"

#include "sha2digest.h"
#include "updateinstallers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

const QLatin1String kFeedFolder("/downloads/sign/desktop/win/next/stable/");
const QLatin1String kFeedName("latest.json");
// The test root's certificate revocation list, named by the "revoked" installer's certificate.
const QLatin1String kCrlName("test-root.crl");

// What the installer answer may hold in memory for a fault that edits or drips its bytes.
constexpr qint64 kMaxInMemoryFaultBytes = 64 * 1024 * 1024;

}  // namespace

QString StandinServer::updateFeedPath() { return kFeedFolder + kFeedName; }

QStringList StandinServer::manifestBreaks()
{
    return {QStringLiteral("size"),      QStringLiteral("json"),         QStringLiteral("schema"),
            QStringLiteral("product"),   QStringLiteral("prerelease"),   QStringLiteral("build_id"),
            QStringLiteral("publisher"), QStringLiteral("sha512"),       QStringLiteral("installer_size"),
            QStringLiteral("installer_url"), QStringLiteral("file_name"), QStringLiteral("origin"),
            QStringLiteral("current"),   QStringLiteral("short_size")};
}

// Creates the folder and any missing parents before storing it, so later installer builds have
// somewhere to write. The absolute path keeps it usable if the working directory changes. On
// failure the previously set folder stays in use.
bool StandinServer::setUpdateFolder(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    m_updateFolder = QDir(folder).absolutePath();
    return true;
}

// Creates a temporary folder on first use when none was set. m_updateTemporary owns it, so it
// lives as long as the server, and QTemporaryDir removes it by default. Because of this side
// effect, even a GET snapshot can create the folder.
QString StandinServer::updateFolder()
{
    if (m_updateFolder.isEmpty()) {
        m_updateTemporary.reset(new QTemporaryDir());
        m_updateFolder = m_updateTemporary->path();
    }
    return m_updateFolder;
}

// Goes through updateFolder(), so asking for the test root also creates the temporary folder when
// needed.
QString StandinServer::updateTestRoot()
{
    return UpdateInstallers(updateFolder()).testRootPath();
}

// m_update is overwritten only after both the build and the SHA-512 hashing succeed, so a failure
// leaves the previous update served. The CRL address points at this server's feed folder. The
// manifest break rule is left untouched.
bool StandinServer::publishUpdate(const QString &variant, const QString &version, qint64 size, QString *error)
{
    UpdateInstallers installers(updateFolder());
    installers.setCrlUrl(origin() + kFeedFolder + kCrlName);
    const QString path = installers.build(variant, version, size, QStringLiteral("published"), error);
    if (path.isEmpty())
        return false;
    std::vector<unsigned char> digest;
    if (!orvane::Sha2Digest::bytesOfFile(orvane::Sha2Algorithm::Sha512, QFile::encodeName(path).toStdString(), &digest)) {
        if (error)
            *error = QStringLiteral("cannot hash ") + path;
        return false;
    }
    m_update.version = version;
    m_update.variant = variant;
    m_update.path = path;
    // Records the built file's actual size rather than the requested one; the manifest and the 64
    // MiB in-memory limit both use this value.
    m_update.size = QFileInfo(path).size();
    // The manifest carries the digest as Base64: 64 digest bytes become 88 characters.
    m_update.sha512 = QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size())).toBase64();
    return true;
}

// Sizes go in as doubles because JSON numbers are doubles.
QJsonObject StandinServer::updateSnapshot()
{
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("published"), !m_update.path.isEmpty()},
                       {QStringLiteral("version"), m_update.version},
                       {QStringLiteral("variant"), m_update.variant},
                       {QStringLiteral("size"), double(m_update.size)},
                       {QStringLiteral("sha512"), QString::fromLatin1(m_update.sha512)},
                       {QStringLiteral("manifest_break"), m_update.manifestBreak},
                       {QStringLiteral("test_root"), updateTestRoot()},
                       {QStringLiteral("feed_path"), updateFeedPath()},
                       {QStringLiteral("variants"), QJsonArray::fromStringList(UpdateInstallers::variants())},
                       {QStringLiteral("manifest_breaks"), QJsonArray::fromStringList(manifestBreaks())}};
}

// Builds the intact manifest from m_update, then applies at most one rule. "prerelease" and
// "current" change the version, which then carries into the file name, build id and URL together.
// Field rules overwrite a single field. "json" answers with an array instead of an object. "size"
// pads the serialized bytes. An empty or unknown rule leaves the manifest intact.
QByteArray StandinServer::manifestFor(const QString &origin, const QString &breakRule) const
{
    // For example, published "0.3.0" becomes "0.3.0-beta.1" under "prerelease", while "current"
    // always announces "0.0.1".
    const QString version = breakRule == QLatin1String("prerelease") ? m_update.version + QLatin1String("-beta.1")
        : breakRule == QLatin1String("current")                        ? QStringLiteral("0.0.1")
                                                                       : m_update.version;
    const QString fileName = QStringLiteral("OrvaneSignNextSetup-%1.exe").arg(version);
    QString url = origin + kFeedFolder + fileName;
    QJsonObject manifest{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("product"), QStringLiteral("Orvane Sign Next")},
        {QStringLiteral("version"), version},
        {QStringLiteral("buildId"), QStringLiteral("standin-%1").arg(version)},
        {QStringLiteral("installerFileName"), fileName},
        {QStringLiteral("installerUrl"), url},
        {QStringLiteral("installerSize"), double(m_update.size)},
        {QStringLiteral("sha512"), QString::fromLatin1(m_update.sha512)},
        {QStringLiteral("publisher"), QStringLiteral("Quorvent, UAB")},
    };
    // Returned before serialization, so no other field or padding applies to this answer.
    if (breakRule == QLatin1String("json"))
        return "[\"Orvane Sign Next\"]";
    // Each branch is applied to an already built manifest, so exactly one field differs from the
    // intact answer.
    if (breakRule == QLatin1String("schema"))
        manifest.insert(QStringLiteral("schemaVersion"), 2);
    else if (breakRule == QLatin1String("product"))
        manifest.insert(QStringLiteral("product"), QStringLiteral("Orvane Sign"));
    else if (breakRule == QLatin1String("build_id"))
        manifest.insert(QStringLiteral("buildId"), QStringLiteral("standin build"));
    else if (breakRule == QLatin1String("publisher"))
        manifest.insert(QStringLiteral("publisher"), QStringLiteral("Kitas leidejas, UAB"));
    else if (breakRule == QLatin1String("sha512"))
        manifest.insert(QStringLiteral("sha512"), QString::fromLatin1(m_update.sha512).replace(3, 1, QLatin1Char('*')));
    else if (breakRule == QLatin1String("installer_size"))
        manifest.insert(QStringLiteral("installerSize"), 536870913.0);
    else if (breakRule == QLatin1String("short_size"))
        manifest.insert(QStringLiteral("installerSize"), double(m_update.size - 1000));
    else if (breakRule == QLatin1String("installer_url"))
        manifest.insert(QStringLiteral("installerUrl"), url + QLatin1String("?from=feed"));
    else if (breakRule == QLatin1String("file_name"))
        manifest.insert(QStringLiteral("installerFileName"), QLatin1String("x/") + fileName);
    else if (breakRule == QLatin1String("origin"))
        manifest.insert(QStringLiteral("installerUrl"), QString(url).replace(QLatin1String("127.0.0.1"), QLatin1String("localhost")));
    // Compact output keeps the intact body small, and the "size" padding below is computed from
    // this length.
    QByteArray bytes = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
    // Pads with spaces up to exactly 65537 bytes, one more than 64 KiB. Trailing whitespace keeps
    // the JSON parseable, so only its size is wrong.
    if (breakRule == QLatin1String("size"))
        bytes += QByteArray(65537 - bytes.size(), ' ');
    return bytes;
}

// Checks run in this order: method, then the CRL (served even when nothing is published), then 404
// if no update exists, then the manifest, then the installer file.
HttpResponse StandinServer::handleUpdates(const HttpRequest &request, const Fault &fault)
{
    if (request.method != "GET" && request.method != "HEAD")
        return HttpResponse::error(405, QStringLiteral("STANDIN_METHOD"), QStringLiteral("Method not allowed."));
    const QString crl = UpdateInstallers(updateFolder()).crlPath();
    // The CRL is answered only if the file exists; otherwise the request falls through to the
    // not-found answers.
    if (request.path == kFeedFolder + kCrlName && QFileInfo::exists(crl)) {
        HttpResponse answer;
        answer.setHeader("Content-Type", "application/pkix-crl");
        answer.bodyFilePath = crl;
        return answer;
    }
    if (m_update.path.isEmpty())
        return HttpResponse::error(404, QStringLiteral("SIGN_NOT_FOUND"), QStringLiteral("No update is published."));
    const QString name = request.path.mid(kFeedFolder.size());
    if (name == kFeedName) {
        // A per-request query parameter overrides the stored rule; an empty value falls back to
        // that rule.
        QString breakRule = request.queryValue(QStringLiteral("standin_manifest"));
        if (breakRule.isEmpty())
            breakRule = m_update.manifestBreak;
        // The request's own origin is used so the installer URL names the host the client actually
        // used.
        return HttpResponse::bytes(200, "application/json", manifestFor(requestOrigin(request), breakRule));
    }
    if (name != QFileInfo(m_update.path).fileName())
        return HttpResponse::error(404, QStringLiteral("SIGN_NOT_FOUND"), QStringLiteral("No such installer."));

    const QString &kind = fault.kind;
    // Only faults that need the bytes in memory take the buffered path. Every other request, and
    // any installer over 64 MiB, is streamed from disk through bodyFilePath.
    const bool editsBody = kind == QLatin1String("wrong_hash") || kind == QLatin1String("oversize")
        || kind == QLatin1String("slow_drip") || kind == QLatin1String("truncated");
    if (!editsBody || m_update.size > kMaxInMemoryFaultBytes) {
        HttpResponse answer;
        answer.setHeader("Content-Type", "application/vnd.microsoft.portable-executable");
        answer.bodyFilePath = m_update.path;
        return answer;
    }
    QFile file(m_update.path);
    if (!file.open(QIODevice::ReadOnly))
        return HttpResponse::error(500, QStringLiteral("STANDIN_FILE"), QStringLiteral("Installer unreadable."));
    QByteArray body = file.readAll();
    // Flips the lowest bit of the middle byte; for example, in a 65536-byte installer that is byte
    // 32768. The length still matches the manifest, but the SHA-512 does not.
    if (kind == QLatin1String("wrong_hash") && !body.isEmpty())
        body[body.size() / 2] = char(body.at(body.size() / 2) ^ 0x01);   // same size, other digest
    // Appends 65536 extra 'X' bytes.
    if (kind == QLatin1String("oversize"))
        body += QByteArray(64 * 1024, 'X');   // announced as part of the answer: more than the manifest's size
    return HttpResponse::bytes(200, "application/vnd.microsoft.portable-executable", body);
}

// GET returns the snapshot. POST validates the break rule, version and size, falling back to the
// published values. It rebuilds only when variant, version or size changed, then stores the rule.
HttpResponse StandinServer::handleUpdateControl(const HttpRequest &request, const QJsonObject &body)
{
    if (request.method == "GET")
        return HttpResponse::json(200, updateSnapshot());
    if (request.method != "POST")
        return HttpResponse::error(405, QStringLiteral("STANDIN_METHOD"), QStringLiteral("Method not allowed."));
    const QString breakRule = body.value(QLatin1String("manifest_break")).toString();
    if (!breakRule.isEmpty() && !manifestBreaks().contains(breakRule))
        return HttpResponse::error(400, QStringLiteral("STANDIN_UNKNOWN_BREAK"), QStringLiteral("Unknown manifest break."));
    // The variant is not checked here; a build error comes back as 500 carrying its message.
    const QString variant = body.value(QLatin1String("variant")).toString(m_update.variant.isEmpty() ? QStringLiteral("valid") : m_update.variant);
    QString version = body.value(QLatin1String("version")).toString().trimmed();
    if (version.isEmpty())
        version = m_update.version.isEmpty() ? QStringLiteral("0.3.0") : m_update.version;
    // Requires three dot-separated numbers of one to five digits with no leading zeros: "0.3.0"
    // and "12.0.40000" pass, while "01.2.3" and "1.2" fail.
    static const QRegularExpression versionPattern(QStringLiteral("^(0|[1-9][0-9]{0,4})(\\.(0|[1-9][0-9]{0,4})){2}$"));
    if (!versionPattern.match(version).hasMatch())
        return HttpResponse::error(400, QStringLiteral("STANDIN_BAD_VERSION"), QStringLiteral("Version must be x.y.z."));
    // The size is truncated from a JSON double. It defaults to the published size, or to 65536
    // when nothing is published yet, and must lie between 1024 and 536870912 (512 MiB).
    const qint64 size = qint64(body.value(QLatin1String("size")).toDouble(m_update.size > 0 ? double(m_update.size) : 65536.0));
    if (size < 1024 || size > qint64(536870912))
        return HttpResponse::error(400, QStringLiteral("STANDIN_BAD_SIZE"), QStringLiteral("Size out of range."));
    // A POST that changes only manifest_break skips the rebuild and just switches the rule.
    if (variant != m_update.variant || version != m_update.version || size != m_update.size) {
        QString error;
        if (!publishUpdate(variant, version, size, &error))
            return HttpResponse::error(500, QStringLiteral("STANDIN_UPDATE_BUILD"), error);
    }
    // The rule is stored even when empty, so a POST without manifest_break clears the previous
    // rule.
    m_update.manifestBreak = breakRule;
    return HttpResponse::json(200, updateSnapshot());
}
