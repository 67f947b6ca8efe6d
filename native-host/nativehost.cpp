#include "nativehost.h"

#include "deployment.h"
#include "hostcommands.h"
#include "nativemessaging.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace orvane::nativehost {

namespace {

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

}  // namespace

std::string handshakeJson()
{
    return compact({{QStringLiteral("component"), QStringLiteral("orvane-sign-native-host")},
                    {QStringLiteral("protocol"), 1},
                    {QStringLiteral("version"), QString::fromLatin1(Deployment::kApplicationVersion)}});
}

int runNativeHost(int inputFd, int outputFd)
{
    if (!writeNativeFrame(outputFd, handshakeJson()))
        return 1;
    const NativeFrame frame = readNativeFrame(inputFd);
    QJsonObject response;
    switch (frame.status) {
    case FrameReadStatus::EndOfInput:
        return 0;   // the caller went away before asking anything
    case FrameReadStatus::TooLong:
        response = badRequest("The request frame of " + std::to_string(frame.announcedLength)
                              + " bytes is longer than " + std::to_string(kMaxNativeFrameSize) + " bytes.");
        break;
    case FrameReadStatus::Empty:
        response = badRequest("The request frame is empty.");
        break;
    case FrameReadStatus::Truncated:
        response = badRequest("The request frame ended before its announced length.");
        break;
    case FrameReadStatus::Ok: {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(frame.body), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            response = badRequest("The request is not a JSON object.");
        else
            response = handleRequest(document.object());
        break;
    }
    }
    return writeNativeFrame(outputFd, compact(response)) ? 0 : 1;
}

}  // namespace orvane::nativehost
