/*
 * Builds the diagnostics report from two timed parts, the PC/SC scan and the PKCS#11 token
 * listing, plus the versions of the libraries in use. Each part runs on a detached thread and is
 * waited for up to a deadline. The PC/SC part has a fixed deadline, and the PKCS#11 part gets what
 * is left of the total. A part that misses its deadline is replaced by an object of the same shape
 * with an error and an empty list, and `complete` tells the caller so.
 */
#include "diagnosticsreport.h"

#include "cardscan.h"
#include "tokenlisting.h"

#include <openssl/crypto.h>

#include <QJsonArray>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

QString text(const std::string &value) { return QString::fromStdString(value); }

// Milliseconds as seconds for messages: 3000 gives "3 s" and 2500 gives "2.5 s".
QString seconds(int milliseconds) { return QString::number(milliseconds / 1000.0, 'g', 6) + QStringLiteral(" s"); }

// Runs `part` on a thread of its own and waits up to `deadlineMs` for it. Nothing when it did not
// end in time: the thread is left behind (a blocked PC/SC or PKCS#11 call cannot be interrupted)
// and finishes, if ever, into state nobody reads.
std::optional<QJsonObject> withinDeadline(QJsonObject (*part)(), int deadlineMs)
{
    // Held through a shared_ptr that the thread also owns, so a thread left running after this
    // function returns still writes into live memory.
    struct Outcome {
        std::mutex lock;
        std::condition_variable ended;
        std::optional<QJsonObject> value;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, part] {
        QJsonObject value = part();
        const std::lock_guard<std::mutex> guard(outcome->lock);
        outcome->value = std::move(value);
        outcome->ended.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(outcome->lock);
    // The predicate covers a part that ended before the wait began, and spurious wakeups. The
    // value is copied out while the lock is still held, so a thread finishing at that moment
    // cannot race the read.
    outcome->ended.wait_for(guard, std::chrono::milliseconds(deadlineMs), [&] { return outcome->value.has_value(); });
    return outcome->value;
}

}  // namespace

// Every reader is listed. A reader whose card was read carries its ATR and driver; any other
// carries its error instead.
QJsonObject pcscDiagnostics()
{
    const orvane::smartcard::CardScanReport scan = orvane::smartcard::scanCardReaders();
    QJsonObject result{{QStringLiteral("daemonAnswers"), scan.serviceAnswered}};
    if (!scan.error.empty())
        result.insert(QStringLiteral("error"), text(scan.error));

    QJsonArray readers;
    for (const orvane::smartcard::ReaderReport &reader : scan.readers) {
        QJsonObject entry{{QStringLiteral("name"), text(reader.name)}, {QStringLiteral("cardPresent"), reader.cardRead}};
        if (reader.cardRead) {
            entry.insert(QStringLiteral("atr"), text(reader.atrHex));
            // An empty driver field becomes JSON null, so the key is always present on readers
            // with a card.
            entry.insert(QStringLiteral("driverId"), reader.driverId.empty() ? QJsonValue() : QJsonValue(text(reader.driverId)));
            entry.insert(QStringLiteral("driverName"),
                         reader.driverName.empty() ? QJsonValue() : QJsonValue(text(reader.driverName)));
        } else {
            entry.insert(QStringLiteral("error"), text(reader.error));
        }
        readers.append(entry);
    }
    result.insert(QStringLiteral("readers"), readers);

    // The first failing stage gives the message, in this order: daemon, reader listing, attached
    // readers, then the count.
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

QJsonObject diagnosticsReport(const DiagnosticsDeadlines &deadlines, bool *complete)
{
    const auto started = std::chrono::steady_clock::now();
    std::optional<QJsonObject> pcsc = withinDeadline(pcscDiagnostics, deadlines.pcscMs);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The PKCS#11 part gets the rest of the total. If PC/SC takes 1200 ms of 8000, it gets 6800
    // ms; if PC/SC times out at 3000, it gets 5000 ms. The floor of zero keeps the deadline from
    // going negative.
    const int left = std::max(0, deadlines.totalMs - int(spent.count()));
    std::optional<QJsonObject> pkcs11 = withinDeadline(listPkcs11Tokens, left);
    // True only when both parts answered within their deadlines.
    if (complete)
        *complete = pcsc && pkcs11;
    if (!pcsc) {
        pcsc = QJsonObject{
            {QStringLiteral("daemonAnswers"), false},
            {QStringLiteral("error"), QStringLiteral("No answer within %1").arg(seconds(deadlines.pcscMs))},
            {QStringLiteral("readers"), QJsonArray()},
            {QStringLiteral("message"),
             QStringLiteral("The PC/SC daemon (pcscd) accepts connections but did not answer within %1, so no "
                            "smart-card reader can be seen.")
                 .arg(seconds(deadlines.pcscMs))},
        };
    }
    // The message gives the time the PKCS#11 part was actually allowed, `left`, not the total.
    if (!pkcs11) {
        pkcs11 = QJsonObject{
            {QStringLiteral("error"),
             QStringLiteral("The PKCS#11 modules did not answer within %1 (a card module may be waiting for the "
                            "PC/SC daemon).")
                 .arg(seconds(left))},
            {QStringLiteral("modules"), QJsonArray()},
        };
    }
    return QJsonObject{
        {QStringLiteral("tool"), QStringLiteral("orvane-sign-mw-cli")},
        {QStringLiteral("version"), QStringLiteral(ORVANE_MWCLI_VERSION)},
        {QStringLiteral("pcsc"), *pcsc},
        {QStringLiteral("pkcs11"), *pkcs11},
        {QStringLiteral("libraries"), librariesInUse()},
    };
}
