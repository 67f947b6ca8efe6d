/*
 * Turns one request object into one response object. handleRequest checks the request's shape and
 * dispatches by command name. Each command checks its own arguments, origin first, and throws a
 * bad-request Failure before any module is loaded. The three signing commands end in signDigests,
 * which loads the PKCS#11 modules, reads the inventory, chooses a certificate and signs through a
 * TokenSigner fed by the stored PINs and the PIN prompt client. A signing failure that may come
 * from a pulled card is reported as a removal if the slot empties soon after. Every Failure, and
 * running out of memory, becomes an error object at the top.
 */
#include "hostcommands.h"

#include "failure.h"
#include "originpolicy.h"
#include "pinpromptclient.h"
#include "sha2digest.h"
#include "storedpinfiles.h"
#include "storedpins.h"
#include "tokenfailure.h"
#include "tokeninventory.h"
#include "tokensigner.h"

#include <QByteArray>
#include <QJsonArray>

#include <chrono>
#include <memory>
#include <thread>

namespace orvane::nativehost {

using orvane::pkcs11::Bytes;

namespace {

// Most digests one sign-batch may carry. The error text in signBatch spells out the same 1000, so
// the two change together.
constexpr int kMaxBatch = 1000;
// Most decoded bytes an authenticate challenge may have. Its error text repeats the 4096.
constexpr int kMaxChallenge = 4096;

// Every request-shape or argument error uses this one code. The detail names the argument at
// fault.
Failure badRequest(const std::string &detail)
{
    return Failure("ERR_ORVANE_BAD_REQUEST", detail);
}

// Keeps three things together: the name echoed in replies, the length every incoming digest must
// have, and the algorithm that hashes an authenticate challenge.
struct HashChoice {
    std::string name;
    std::size_t size = 0;
    Sha2Algorithm algorithm = Sha2Algorithm::Sha256;
};

// A missing member and JSON null both give the fallback, so null means absent. Any other
// non-string type, such as a number, is refused rather than converted. The default fallback is a
// null QString, which becomes an empty std::string where callers convert it.
QString textArgument(const QJsonObject &arguments, const char *name, const QString &fallback = QString())
{
    const QJsonValue value = arguments.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull())
        return fallback;
    if (!value.isString())
        throw badRequest(std::string(name) + " must be a string.");
    return value.toString();
}

// The name is compared exactly, case included. Leaving it out means SHA-256, but "sha-256" is
// refused.
HashChoice hashArgument(const QJsonObject &arguments)
{
    const QString name = textArgument(arguments, "hashAlgorithm", QStringLiteral("SHA-256"));
    if (name == QLatin1String("SHA-256"))
        return {"SHA-256", 32, Sha2Algorithm::Sha256};
    if (name == QLatin1String("SHA-384"))
        return {"SHA-384", 48, Sha2Algorithm::Sha384};
    if (name == QLatin1String("SHA-512"))
        return {"SHA-512", 64, Sha2Algorithm::Sha512};
    throw badRequest("hashAlgorithm must be SHA-256, SHA-384 or SHA-512.");
}

// Omitted means pkcs1. Only the exact lowercase names are accepted.
Padding paddingArgument(const QJsonObject &arguments)
{
    const QString name = textArgument(arguments, "padding", QStringLiteral("pkcs1"));
    if (name == QLatin1String("pkcs1"))
        return Padding::Pkcs1;
    if (name == QLatin1String("pss"))
        return Padding::Pss;
    throw badRequest("padding must be pkcs1 or pss.");
}

// Strict Base64 (the standard alphabet, padded); nothing when the text is not that.
std::optional<Bytes> base64Bytes(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QByteArray text = value.toString().toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Text the decoder accepts but whose re-encoding differs is refused here, so each byte string
    // has exactly one accepted spelling. For example, "AAA" without its "=" padding fails, either
    // in the decoder or at this comparison. An empty string decodes to empty bytes and passes, so
    // callers must reject emptiness or check the length themselves.
    if (!decoded || decoded.decoded.toBase64() != text)
        return std::nullopt;
    return Bytes(decoded.decoded.begin(), decoded.decoded.end());
}

// Digests arrive already hashed, so their length is the only check. `what` names the argument: a
// 32-byte entry in a SHA-384 batch gives "digests[0] must be 48 bytes for SHA-384.".
Bytes digestArgument(const QJsonValue &value, const HashChoice &hash, const std::string &what)
{
    const std::optional<Bytes> digest = base64Bytes(value);
    if (!digest)
        throw badRequest(what + " must be Base64.");
    if (digest->size() != hash.size)
        throw badRequest(what + " must be " + std::to_string(hash.size) + " bytes for " + hash.name + '.');
    return *digest;
}

// Encodes in the same padded standard form that base64Bytes accepts.
QString base64(const Bytes &bytes)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toBase64());
}

// A missing origin becomes an empty string and is put to isAllowedOrigin like any other. Each
// command calls this first, so a forbidden origin is reported even when other arguments are also
// bad.
std::string originOf(const QJsonObject &arguments)
{
    const std::string origin = textArgument(arguments, "origin").toStdString();
    if (!isAllowedOrigin(origin))
        throw Failure("ERR_ORVANE_ORIGIN_FORBIDDEN", "The origin " + origin + " may not use the signing token.");
    return origin;
}

// The loaded modules: the one the environment names, else p11-kit's registered ones.
std::unique_ptr<orvane::pkcs11::LoadedModules> loadModules()
{
    // Whitespace is trimmed, so a variable holding only spaces counts as unset, and p11-kit's
    // registered modules are used.
    const QByteArray named = qgetenv(kModuleVariable).trimmed();
    if (!named.isEmpty())
        return std::make_unique<orvane::pkcs11::LoadedModules>(named.constData());
    return std::make_unique<orvane::pkcs11::LoadedModules>();
}

QJsonObject certificateMembers(const KeyCertificate &certificate)
{
    return {
        {QStringLiteral("certificate"), base64(certificate.der)},
        {QStringLiteral("thumbprint"), QString::fromStdString(certificate.thumbprint)},
    };
}

// Builds what the PIN prompt shows: the purpose, the asking origin, the token and the
// certificate's subject, issuer and end date. highRiskAllowed with kHighRiskWarning lets the
// prompt offer its high-risk option.
orvane::pkcs11::PinPromptDetails promptDetails(const KeyCertificate &certificate, KeyRole role, const std::string &origin)
{
    orvane::pkcs11::PinPromptDetails details;
    details.purpose = role == KeyRole::Signing ? "signing" : "authentication";
    details.origin = origin;
    details.highRiskAllowed = true;
    details.highRiskWarning = kHighRiskWarning;
    details.tokenLabel = certificate.token.label;
    details.tokenModel = certificate.token.model;
    details.tokenSerial = certificate.token.serial;
    details.providerLabel = certificate.token.providerName();
    details.certificateLabel = certificate.details.subject;
    details.issuer = certificate.details.issuer;
    details.validTo = certificate.details.validToDate();
    return details;
}

// Whether the token leaves its slot within `limit` (or its slot cannot be read any more).
bool tokenLeavesWithin(const orvane::pkcs11::Token &token, std::chrono::milliseconds limit)
{
    // Polls every 100 ms. With the 1500 ms that removalOr passes, a card that stays present delays
    // the reply by about 1.5 s before the original failure is returned.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        CK_SLOT_INFO slot{};
        // Presence is checked before the deadline, so even a zero limit gets one look at the slot.
        // A slot that can no longer be read counts as emptied.
        if (token.module->C_GetSlotInfo(token.slot, &slot) != CKR_OK || (slot.flags & CKF_TOKEN_PRESENT) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A card pulled out while a call to it is under way often fails that call with a general or
// device error before its reader reports it gone (pcscd looks at readers without notifications
// a few times a second): such a failure is the removal when the token leaves a moment later.
Failure removalOr(const Failure &failure, const orvane::pkcs11::Token &token)
{
    // Only failures whose PKCS#11 result mayBeLostToken accepts are worth waiting for; any other
    // returns at once. Either way the returned Failure is built anew from the code and message.
    if (!mayBeLostToken(tokenResultOf(failure)) || !tokenLeavesWithin(token, std::chrono::milliseconds(1500)))
        return Failure(failure.code(), failure.message());
    // The original message stays inside the parentheses, so a general error that turns into a
    // removal still shows what the module said.
    return Failure("PKCS11_TOKEN_REMOVED", "The card or token was removed (" + failure.message() + ")");
}

// Chooses the certificate and signs the digests with one login.
QJsonObject signDigests(const std::string &origin, KeyRole role, const std::string &thumbprint,
                        const std::vector<Bytes> &digests, const HashChoice &hash, Padding padding, CommandStats *stats,
                        bool many)
{
    // The modules stay loaded until this function returns. The inventory, the chosen certificate
    // and removalOr's slot polling all call into them.
    const std::unique_ptr<orvane::pkcs11::LoadedModules> modules = loadModules();
    const TokenInventory inventory = readInventory(*modules);
    const KeyCertificate &certificate = chooseCertificate(inventory, role, thumbprint);
    const orvane::pkcs11::PinPromptClient prompt("native-host", kPinPromptVariable);
    StoredPins storedPins(StoredPinFiles::folder());
    TokenSigner signer(certificate, storedPins, prompt, promptDetails(certificate, role, origin));
    SignatureBatch batch;
    try {
        // `many` tells the signer this is a batch. The single-digest commands always pass exactly
        // one digest with it false.
        batch = signer.sign(digests, hash.name, padding, many);
    } catch (const Failure &failure) {
        // The prompt count is recorded on every way out, failed or not, so a failing run still
        // reports how many PIN prompts it opened.
        if (stats != nullptr)
            stats->promptsStarted = signer.promptsStarted();
        // The removal check runs here, while `modules` is still alive, because tokenLeavesWithin
        // calls the token's module.
        throw removalOr(failure, certificate.token);
    } catch (...) {
        if (stats != nullptr)
            stats->promptsStarted = signer.promptsStarted();
        throw;
    }
    if (stats != nullptr)
        stats->promptsStarted = signer.promptsStarted();

    QJsonObject result = certificateMembers(certificate);
    result.insert(QStringLiteral("signatureAlgorithm"), QString::fromStdString(batch.signatureAlgorithm));
    result.insert(QStringLiteral("hashAlgorithm"), QString::fromStdString(hash.name));
    // A batch reply lists the signatures under "signatures" in the order the signer returned them.
    // A single reply puts the first one under "signature".
    if (many) {
        QJsonArray signatures;
        for (const Bytes &signature : batch.signatures)
            signatures.append(base64(signature));
        result.insert(QStringLiteral("signatures"), signatures);
    } else {
        result.insert(QStringLiteral("signature"), base64(batch.signatures.front()));
    }
    return result;
}

// Checks the origin and reads the inventory without logging in or prompting. An absent thumbprint
// arrives as an empty string, and chooseCertificate decides what that selects.
QJsonObject getSigningCertificate(const QJsonObject &arguments)
{
    // Called only for its throw: the origin itself is not used here.
    originOf(arguments);
    const std::string thumbprint = textArgument(arguments, "thumbprint").toStdString();
    const std::unique_ptr<orvane::pkcs11::LoadedModules> modules = loadModules();
    const TokenInventory inventory = readInventory(*modules);
    const KeyCertificate &certificate = chooseCertificate(inventory, KeyRole::Signing, thumbprint);
    QJsonObject result = certificateMembers(certificate);
    result.insert(QStringLiteral("subject"), QString::fromStdString(certificate.details.subject));
    result.insert(QStringLiteral("issuer"), QString::fromStdString(certificate.details.issuer));
    result.insert(QStringLiteral("keyAlgorithm"), QString::fromStdString(certificate.details.keyAlgorithm));
    result.insert(QStringLiteral("validTo"), QString::fromStdString(certificate.details.validToDate()));
    result.insert(QStringLiteral("tokenLabel"), QString::fromStdString(certificate.token.label));
    result.insert(QStringLiteral("tokenSerial"), QString::fromStdString(certificate.token.serial));
    return result;
}

// Arguments are checked in this order: origin, hash, padding, digest. The first bad one in that
// order is the one reported.
QJsonObject sign(const QJsonObject &arguments, CommandStats *stats)
{
    const std::string origin = originOf(arguments);
    const HashChoice hash = hashArgument(arguments);
    const Padding padding = paddingArgument(arguments);
    const Bytes digest = digestArgument(arguments.value(QLatin1String("digest")), hash, "digest");
    return signDigests(origin, KeyRole::Signing, textArgument(arguments, "thumbprint").toStdString(), {digest}, hash,
                       padding, stats, false);
}

QJsonObject signBatch(const QJsonObject &arguments, CommandStats *stats)
{
    const std::string origin = originOf(arguments);
    const HashChoice hash = hashArgument(arguments);
    const Padding padding = paddingArgument(arguments);
    const QJsonValue list = arguments.value(QLatin1String("digests"));
    // An empty list, or one with 1001 entries, is refused before any digest is decoded.
    if (!list.isArray() || list.toArray().isEmpty() || list.toArray().size() > kMaxBatch)
        throw badRequest("digests must be a list of 1 to 1000 Base64 digests.");
    std::vector<Bytes> digests;
    for (const QJsonValue &value : list.toArray())
        digests.push_back(digestArgument(value, hash, "digests[" + std::to_string(digests.size()) + ']'));
    return signDigests(origin, KeyRole::Signing, textArgument(arguments, "thumbprint").toStdString(), digests, hash,
                       padding, stats, true);
}

// Unlike sign, the client sends the raw challenge. It is hashed here, the authentication key is
// chosen with no thumbprint, and the padding is always PKCS#1.
QJsonObject authenticate(const QJsonObject &arguments, CommandStats *stats)
{
    const std::string origin = originOf(arguments);
    const HashChoice hash = hashArgument(arguments);
    const std::optional<Bytes> challenge = base64Bytes(arguments.value(QLatin1String("challenge")));
    // Counts decoded bytes, so 4096 bytes pass and 4097 are refused, whatever the Base64 length.
    if (!challenge || challenge->empty() || challenge->size() > std::size_t(kMaxChallenge))
        throw badRequest("challenge must be 1 to 4096 bytes in Base64.");
    // The digest comes out at hash.size bytes, the same length sign would demand from a client.
    const Bytes digest = Sha2Digest::bytesOf(hash.algorithm, challenge->data(), challenge->size());
    return signDigests(origin, KeyRole::Authentication, std::string(), {digest}, hash, Padding::Pkcs1, stats, false);
}

// The one error shape every failure reply uses: {"error":{"code","message"}}.
QJsonObject errorObject(const std::string &code, const std::string &message)
{
    return {{QStringLiteral("error"),
             QJsonObject{{QStringLiteral("code"), QString::fromStdString(code)},
                         {QStringLiteral("message"), QString::fromStdString(message)}}}};
}

}  // namespace

// Both members are checked before the name is compared, so an unknown command sent with non-object
// arguments reports the arguments. Only Failure and std::bad_alloc are caught; any other exception
// leaves this function.
QJsonObject handleRequest(const QJsonObject &request, CommandStats *stats)
{
    try {
        const QJsonValue commandValue = request.value(QLatin1String("command"));
        const QJsonValue argumentsValue = request.value(QLatin1String("arguments"));
        if (!commandValue.isString())
            throw badRequest("The request names no command.");
        if (!argumentsValue.isObject())
            throw badRequest("The request's arguments must be an object.");
        const QString command = commandValue.toString();
        const QJsonObject arguments = argumentsValue.toObject();
        if (command == QLatin1String("get-signing-certificate"))
            return getSigningCertificate(arguments);
        if (command == QLatin1String("sign"))
            return sign(arguments, stats);
        if (command == QLatin1String("sign-batch"))
            return signBatch(arguments, stats);
        if (command == QLatin1String("authenticate"))
            return authenticate(arguments, stats);
        throw badRequest("Unknown command " + command.toStdString() + '.');
    } catch (const Failure &failure) {
        return errorObject(failure.code(), failure.message());
    } catch (const std::bad_alloc &) {
        return outOfMemoryReply();
    }
}

// Uses the bad-request code. Only the message tells that memory was the cause.
QJsonObject outOfMemoryReply()
{
    return errorObject("ERR_ORVANE_BAD_REQUEST", "The request needs more memory than is available.");
}

}  // namespace orvane::nativehost
