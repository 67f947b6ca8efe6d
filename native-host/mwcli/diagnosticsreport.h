#pragma once
// What `orvane-sign-mw-cli --diagnose` prints: one JSON object with the PC/SC view (does the
// daemon answer, each reader with its card's ATR and matched driver), the PKCS#11 view (every
// module p11-kit loads with its tokens) and the versions of the libraries in use. Every failure
// stays on the item it concerns.

#include <QJsonObject>

// The PC/SC part: {"daemonAnswers", "message", "error"?, "readers": [...]}.
QJsonObject pcscDiagnostics();

QJsonObject librariesInUse();

// How long the report's parts may take. Each part runs on a thread of its own: a PC/SC daemon
// that accepts connections and never answers (and a PKCS#11 module that waits for it) would
// otherwise hold the tool, and the app's diagnostics call with it, for good. A part past its
// deadline is reported as such and left behind; the whole report is ready within `totalMs`
// (well inside the app's 15 s limit).
struct DiagnosticsDeadlines {
    int pcscMs = 3000;
    int totalMs = 8000;
};

// The report; `complete` (when given) tells whether every part answered in time. When one did
// not, its thread is still blocked, and the process must end without waiting for it (_exit).
QJsonObject diagnosticsReport(const DiagnosticsDeadlines &deadlines = DiagnosticsDeadlines(), bool *complete = nullptr);
