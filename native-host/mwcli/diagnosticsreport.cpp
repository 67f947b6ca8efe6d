#include "diagnosticsreport.h"

#include "cardscan.h"
#include "tokenlisting.h"

#include <openssl/crypto.h>

#include <QJsonArray>

namespace {

QString text(const std::string &value) { return QString::fromStdString(value); }

}  // namespace

QJsonObject pcscDiagnostics()
{
    const smartcard::CardScanReport scan = smartcard::scanCardReaders();
    QJsonObject result{{QStringLiteral("daemonAnswers"), scan.serviceAnswered}};
    if (!scan.error.empty())
        result.insert(QStringLiteral("error"), text(scan.error));

    QJsonArray readers;
    for (const smartcard::ReaderReport &reader : scan.readers) {
        QJsonObject entry{{QStringLiteral("name"), text(reader.name)}, {QStringLiteral("cardPresent"), reader.cardRead}};
        if (reader.cardRead) {
            entry.insert(QStringLiteral("atr"), text(reader.atrHex));
            entry.insert(QStringLiteral("driverId"), reader.driverId.empty() ? QJsonValue() : QJsonValue(text(reader.driverId)));
            entry.insert(QStringLiteral("driverName"),
                         reader.driverName.empty() ? QJsonValue() : QJsonValue(text(reader.driverName)));
        } else {
            entry.insert(QStringLiteral("error"), text(reader.error));
        }
        readers.append(entry);
    }
    result.insert(QStringLiteral("readers"), readers);

    QString message;
    if (!scan.serviceAnswered)
        message = QStringLiteral("The PC/SC daemon (pcscd) does not answer, so no smart-card reader can be seen.");
    else if (!scan.readersListed)
        message = QStringLiteral("The PC/SC daemon answers but the readers could not be listed.");
    else if (scan.readers.empty())
        message = QStringLiteral("The PC/SC daemon answers; no smart-card reader is attached.");
    else
        message = QStringLiteral("The PC/SC daemon answers; %1 reader(s) found.").arg(scan.readers.size());
    result.insert(QStringLiteral("message"), message);
    return result;
}

QJsonObject librariesInUse()
{
    return QJsonObject{
        {QStringLiteral("pcscLite"), QStringLiteral(ORVANE_PCSCLITE_VERSION)},
        {QStringLiteral("p11Kit"), QStringLiteral(ORVANE_P11KIT_VERSION)},
        {QStringLiteral("openSsl"), QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION))},
        {QStringLiteral("qt"), QString::fromLatin1(qVersion())},
    };
}

QJsonObject diagnosticsReport()
{
    return QJsonObject{
        {QStringLiteral("tool"), QStringLiteral("orvane-sign-mw-cli")},
        {QStringLiteral("version"), QStringLiteral(ORVANE_MWCLI_VERSION)},
        {QStringLiteral("pcsc"), pcscDiagnostics()},
        {QStringLiteral("pkcs11"), listPkcs11Tokens()},
        {QStringLiteral("libraries"), librariesInUse()},
    };
}
