#pragma once
// What the native dialog reads from the request frame. Keys are looked up anywhere in the
// request text (top level or inside the payload) by the helpers' scanner (common/ipc/jsontext.h),
// not a JSON parser.

#include <QString>

#include <string_view>

namespace orvane::pinprompt {

// The text value of `key`: the first "key" anywhere, the first colon after it, the first quote
// after that, then the bytes up to the next quote. Backslash-n, -r and -t become LF, CR and
// TAB; any other backslash pair gives its second byte. The bytes are read as UTF-8; a missing
// key, an unterminated value or invalid UTF-8 gives an empty text.
QString scanPromptText(std::string_view request, std::string_view key);

// True when the first four bytes after the key's colon and any ASCII whitespace (space, TAB,
// LF, VT, FF, CR) are exactly "true".
bool scanPromptBool(std::string_view request, std::string_view key);

struct NativePromptRequest {
    QString title;
    QString origin;
    QString purpose;
    QString displayName;
    QString verificationCode;
    QString highRiskWarning;
    bool highRiskAllowed = false;
    bool verificationOnly = false;
    bool fewTriesLeft = false;   // the token reports failed PIN entries since the last good one

    static NativePromptRequest fromRequestText(std::string_view request);

    // Remote NFC login: the dialog shows a code and asks for nothing.
    bool verificationOnlyMode() const;
    bool authentication() const;
    // The check box is offered only when a PIN is asked for.
    bool showsHighRiskBox() const;
    // The few-tries warning too.
    bool showsFewTriesWarning() const;
};

}  // namespace orvane::pinprompt
