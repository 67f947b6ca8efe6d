/*
 * Turns the raw request frame into the fields the native dialog needs. The shared scanner looks up
 * each key separately in the whole text, and each text value is decoded as strict UTF-8. The
 * derived tests then decide which rows the dialog shows.
 */
#include "nativepromptrequest.h"

#include "jsontext.h"

#include <QStringDecoder>

namespace orvane::pinprompt {

namespace {

QString strictUtf8(const std::string &bytes)
{
    // Stateless means no partial byte sequence is carried between calls; ConvertInitialBom keeps a
    // leading byte-order mark in the text instead of dropping it.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    // Any malformed byte discards the whole value, so a bad value shows as empty rather than
    // partly decoded.
    return decoder.hasError() ? QString() : text;
}

}  // namespace

QString scanPromptText(std::string_view request, std::string_view key)
{
    const orvane::ipc::ScannedString scanned =
        orvane::ipc::scanJsonString(request, key, orvane::ipc::EscapeReading::ControlLetters);
    return scanned.present ? strictUtf8(scanned.value) : QString();
}

bool scanPromptBool(std::string_view request, std::string_view key)
{
    return orvane::ipc::scanJsonBool(request, key);
}

NativePromptRequest NativePromptRequest::fromRequestText(std::string_view request)
{
    NativePromptRequest fields;
    fields.title = scanPromptText(request, "title");
    fields.origin = scanPromptText(request, "origin");
    fields.purpose = scanPromptText(request, "purpose");
    fields.displayName = scanPromptText(request, "displayName");
    fields.verificationCode = scanPromptText(request, "verificationCode");
    fields.highRiskWarning = scanPromptText(request, "highRiskWarning");
    fields.highRiskAllowed = scanPromptBool(request, "highRiskAllowed");
    fields.verificationOnly = scanPromptBool(request, "verificationOnly");
    fields.fewTriesLeft = scanPromptBool(request, "fewTriesLeft");
    return fields;
}

bool NativePromptRequest::verificationOnlyMode() const
{
    return purpose == QLatin1String("remote_nfc_auth") || verificationOnly;
}

bool NativePromptRequest::authentication() const
{
    return purpose == QLatin1String("authentication");
}

bool NativePromptRequest::showsHighRiskBox() const
{
    // Example: highRiskAllowed true with purpose "remote_nfc_auth" gives false, because in that
    // mode no PIN is asked for.
    return highRiskAllowed && !verificationOnlyMode();
}

bool NativePromptRequest::showsFewTriesWarning() const
{
    return fewTriesLeft && !verificationOnlyMode();
}

}  // namespace orvane::pinprompt
