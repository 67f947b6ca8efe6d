#include "nativehost.h"

#include "callerwatch.h"

#include "deployment.h"
#include "hostcommands.h"
#include "frame.h"
#include "nativemessagelimits.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <new>
#include <optional>

namespace orvane::nativehost {

namespace {

using orvane::ipc::FrameRead;
using orvane::ipc::FrameReadStatus;
using orvane::ipc::kMaxNativeMessageLength;

std::string compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

QJsonObject badRequest(const std::string &detail)
{
    return {{QStringLiteral("error"),
             QJsonObject{{QStringLiteral("code"), QStringLiteral("ERR_ORVANE_BAD_REQUEST")},
                         {QStringLiteral("message"), QString::fromStdString(detail)}}}};
}

// The response to one request frame (nothing when the caller went away before asking).
std::optional<QJsonObject> respondTo(const FrameRead &frame)
{
    switch (frame.status) {
    case FrameReadStatus::EndOfInput:
        return std::nullopt;
    case FrameReadStatus::TooLong:
        return badRequest("The request frame of " + std::to_string(frame.announcedLength) + " bytes is longer than "
                          + std::to_string(kMaxNativeMessageLength) + " bytes.");
    case FrameReadStatus::Empty:
        return badRequest("The request frame is empty.");
    case FrameReadStatus::Truncated:
        return badRequest("The request frame ended before its announced length.");
    case FrameReadStatus::Ok:
        break;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(frame.body), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return badRequest("The request is not a JSON object.");
    return handleRequest(document.object());
}

}  // namespace

std::string handshakeJson()
{
    return compact({{QStringLiteral("component"), QStringLiteral("orvane-sign-native-host")},
                    {QStringLiteral("protocol"), 1},
                    {QStringLiteral("version"), QString::fromLatin1(Deployment::kApplicationVersion)}});
}

int runNativeHost(int inputFd, int outputFd)
{
    CallerWatch caller(inputFd);
    if (!orvane::ipc::writeFrameToFd(outputFd, handshakeJson(), kMaxNativeMessageLength))
        return 1;
    std::optional<QJsonObject> response;
    try {
        const FrameRead request = orvane::ipc::readFrameWithLimitFromFd(inputFd, kMaxNativeMessageLength);
        // The caller now waits for the answer with the input open; its hang-up means it is gone.
        if (request.status == FrameReadStatus::Ok)
            caller.watchInput();
        response = respondTo(request);
    } catch (const std::bad_alloc &) {
        // A frame of up to 64 MiB is read, copied and parsed: any of these may find no memory.
        response = outOfMemoryReply();
    }
    if (!response)
        return 0;   // the caller went away before asking anything
    caller.answering();
    return orvane::ipc::writeFrameToFd(outputFd, compact(*response), kMaxNativeMessageLength) ? 0 : 1;
}

}  // namespace orvane::nativehost
