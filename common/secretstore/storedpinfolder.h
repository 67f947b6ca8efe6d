#pragma once

#include <QString>

// The per-user folder of stored PINs: LOCALAPPDATA joined with "Orvane/HighRisk", or, when
// LOCALAPPDATA is unset or empty, the application-local data location joined with the same
// names. The native host writes the PIN files there; the app counts and deletes them. Both
// programs carry the same organisation and application names, so both find the same folder.
namespace StoredPinFolder {

QString path();

}  // namespace StoredPinFolder
