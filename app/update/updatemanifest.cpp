/*
 * Checks the update feed's JSON manifest and can write an accepted manifest back out in the same
 * shape. parseManifest applies its rules in a fixed order and returns a ManifestCheck. That check
 * carries either the first failed rule's message, or the filled UpdateManifest plus whether its
 * version is above the installed one. The origin helpers reduce a URL to scheme, host and
 * effective port. parseManifest uses them to tie the installer to the feed, and the download code
 * uses sameUpdateOrigin to compare a reply's final URL with the announced one.
 */
#include "update/updatemanifest.h"

#include "update/semanticversion.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>

namespace {

const QString kProduct = QStringLiteral("Orvane Sign Next");
const QString kPublisher = QStringLiteral("Quorvent, UAB");

// Returns a check whose ok stays false, carrying only the message.
ManifestCheck failed(const char *message)
{
    ManifestCheck check;
    check.error = QString::fromLatin1(message);
    return check;
}

// Schemes other than http and https get -1, so only their explicit port counts.
int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return -1;
}

int effectivePort(const QUrl &url)
{
    return url.port(defaultPort(url.scheme().toLower()));
}

// JSON numbers arrive as doubles. Anything that is not a whole finite number from 1 to
// kMaxInstallerSize yields 0, which parseManifest treats as invalid. For example, 1.5 yields 0,
// while 536870912 is accepted.
qint64 installerSizeOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::floor(number) || number < 1
        || number > double(UpdateManifest::kMaxInstallerSize))
        return 0;
    return qint64(number);
}

bool isAcceptableInstallerUrl(const QString &text, QUrl *out)
{
    // StrictMode rejects malformed text outright. The scheme is not checked here; the origin rules
    // in parseManifest decide it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || url.hasQuery() || url.hasFragment()
        || !url.userInfo().isEmpty())
        return false;
    *out = url;
    return true;
}

}  // namespace

QString updateOriginOf(const QUrl &url)
{
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return QString();
    const QString scheme = url.scheme().toLower();
    QString origin = scheme + QLatin1String("://") + url.host().toLower();
    const int port = url.port(-1);
    if (port != -1 && port != defaultPort(scheme))
        origin += QLatin1Char(':') + QString::number(port);
    return origin;
}

bool sameUpdateOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

QJsonObject UpdateManifest::toJson() const
{
    // The product comes from the constant and the URL text is kept as written, so reading the
    // record back through parseManifest yields the same manifest. The size is stored as a double
    // because JSON numbers are doubles. The digest is stored as Base64.
    return QJsonObject{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("product"), kProduct},
        {QStringLiteral("version"), version},
        {QStringLiteral("buildId"), buildId},
        {QStringLiteral("installerFileName"), installerFileName},
        {QStringLiteral("installerUrl"), installerUrlText},
        {QStringLiteral("installerSize"), double(installerSize)},
        {QStringLiteral("sha512"), QString::fromLatin1(sha512.toBase64())},
        {QStringLiteral("publisher"), publisher},
    };
}

ManifestCheck parseManifest(const QByteArray &bytes, const QUrl &feedUrl, const QString &installedVersion,
                            bool localFeedAllowed)
{
    // The size limit is checked before the bytes are parsed at all.
    if (bytes.isEmpty() || bytes.size() > UpdateManifest::kMaxManifestBytes)
        return failed("Update manifest size is invalid.");

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return failed("Update manifest is not valid JSON.");
    const QJsonObject object = document.object();

    const QJsonValue schema = object.value(QLatin1String("schemaVersion"));
    // The schema must be exactly the number 1. A string "1" fails isDouble.
    if (!schema.isDouble() || schema.toDouble() != 1.0 || object.value(QLatin1String("product")).toString() != kProduct)
        return failed("Update manifest product or schema is invalid.");

    UpdateManifest manifest;
    manifest.version = object.value(QLatin1String("version")).toString().trimmed();
    const SemanticVersion version = SemanticVersion::parse(manifest.version);
    if (!version.isStable())
        return failed("Update version must be a stable semantic version.");

    const SemanticVersion installed = SemanticVersion::parse(installedVersion);
    // An unparsable installed version makes every manifest fail, not just older ones.
    if (!installed.isValid())
        return failed("Installed application version is invalid.");

    static const QRegularExpression buildIdPattern(QStringLiteral("^[A-Za-z0-9_.-]{1,128}$"));
    manifest.buildId = object.value(QLatin1String("buildId")).toString().trimmed();
    if (!buildIdPattern.match(manifest.buildId).hasMatch())
        return failed("Update build identity is invalid.");

    manifest.publisher = object.value(QLatin1String("publisher")).toString().trimmed();
    if (manifest.publisher != kPublisher)
        return failed("Update publisher is not trusted.");

    const QByteArray digestText = object.value(QLatin1String("sha512")).toString().toLatin1();
    const QByteArray::FromBase64Result digest =
        QByteArray::fromBase64Encoding(digestText, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Latin-1 conversion turns characters outside it into "?", which the decoder refuses.
    if (!digest || digest.decoded.size() != 64)
        return failed("Update SHA-512 digest is invalid.");
    manifest.sha512 = digest.decoded;

    manifest.installerSize = installerSizeOf(object.value(QLatin1String("installerSize")));
    if (manifest.installerSize < 1)
        return failed("Update installer size is invalid.");

    manifest.installerUrlText = object.value(QLatin1String("installerUrl")).toString();
    if (!isAcceptableInstallerUrl(manifest.installerUrlText, &manifest.installerUrl))
        return failed("Update installer URL is invalid.");

    manifest.installerFileName = object.value(QLatin1String("installerFileName")).toString().trimmed();
    const QString expectedName = QStringLiteral("OrvaneSignNextSetup-%1.exe").arg(manifest.version);
    const QString lastSegment = manifest.installerUrl.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    // The name must match the expected pattern for this version and also the URL's last decoded
    // path segment.
    if (manifest.installerFileName != expectedName || manifest.installerFileName.contains(QLatin1Char('/'))
        || manifest.installerFileName.contains(QLatin1Char('\\')) || manifest.installerFileName != lastSegment)
        return failed("Update installer filename is invalid.");

    const QString feedOrigin = updateOriginOf(feedUrl);
    const QString installerOrigin = updateOriginOf(manifest.installerUrl);
    const QString feedScheme = feedUrl.scheme().toLower();
    const QString feedHost = feedUrl.host();
    const bool bothHttps = feedScheme == QLatin1String("https")
        && manifest.installerUrl.scheme().toLower() == QLatin1String("https");
    const bool localFeed = localFeedAllowed
        && (feedHost == QLatin1String("localhost") || feedHost == QLatin1String("127.0.0.1"))
        && (feedScheme == QLatin1String("http") || feedScheme == QLatin1String("https"));
    if (feedOrigin.isEmpty() || feedOrigin != installerOrigin || !(bothHttps || localFeed))
        return failed("Update installer origin is not trusted.");

    ManifestCheck check;
    check.ok = true;
    check.manifest = manifest;
    // An equal version still passes with ok set, but newer stays false.
    check.newer = SemanticVersion::compare(version, installed) > 0;
    return check;
}
