#pragma once
// The PKCS#11 card of the tests (pincountercard.c): SoftHSM2 behind a PIN counter. Its module
// path, its state file and the tag its login log gives a PIN.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace testcard {

inline const char kModule[] = ORVANE_BINARY_DIR "/tests/support/orvane-test-card-pkcs11.so";

// The log names a PIN by its FNV-1a hash (8 hex digits), never the PIN itself.
inline QString pinTag(const QByteArray &pin)
{
    quint32 hash = 2166136261u;
    for (const char c : pin) {
        hash ^= quint8(c);
        hash *= 16777619u;
    }
    return QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0'));
}

// Writes the card's state: `tries` left of 3, the code a wrong PIN gets ("INCORRECT", "LOCKED"
// or a number), and the C_SignInit of a run that fails (0: none).
inline bool writeState(const QString &path, int tries, const QString &refusal = QStringLiteral("INCORRECT"),
                       int failSignAt = 0)
{
    QFile state(path);
    if (!state.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = QStringLiteral("tries=%1\nmax=3\nrefusal=%2\nfail-sign-at=%3\n")
                                .arg(tries)
                                .arg(refusal)
                                .arg(failSignAt)
                                .toUtf8();
    return state.write(text) == text.size();
}

}  // namespace testcard
