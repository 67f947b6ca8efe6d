#pragma once
// What `orvane-sign-mw-cli --diagnose` prints: one JSON object with the PC/SC view (does the
// daemon answer, each reader with its card's ATR and matched driver), the PKCS#11 view (every
// module p11-kit loads with its tokens) and the versions of the libraries in use. Every failure
// stays on the item it concerns.

#include <QJsonObject>

// The PC/SC part: {"daemonAnswers", "message", "error"?, "readers": [...]}.
QJsonObject pcscDiagnostics();

QJsonObject librariesInUse();

QJsonObject diagnosticsReport();
