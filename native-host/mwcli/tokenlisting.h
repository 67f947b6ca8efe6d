#pragma once
// The PKCS#11 side of the diagnostics: every module p11-kit loads for the user, its slots with
// a token, and each token's label, serial, flags, login requirement and certificate subjects.
// A failing call is reported on the item it concerns; listing never logs in.

#include <QJsonObject>

// {"modules": [...]} or {"modules": [], "error": "..."} when p11-kit loads nothing.
QJsonObject listPkcs11Tokens();
