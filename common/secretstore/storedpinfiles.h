#pragma once

#include <QString>
#include <QStringList>

// Where the USB/eID native host keeps PINs the user chose to store ("high risk"), and which
// files of that folder are such PINs. The app counts, opens and clears them; the native host
// writes them. Both programs must agree on the folder, so it is computed here only.
namespace StoredPinFiles {

// LOCALAPPDATA when set and non-blank, else the application-local data location (both programs
// carry the same organisation and application names), else the temporary folder; then
// "Orvane/HighRisk".
QString folder();

// A stored PIN file name: ends with ".dpapi" (any case) but is neither "install-nonce.dpapi"
// nor "*.attempts.dpapi" (any case), which belong to the native host and are never touched.
bool isStoredPinFileName(const QString &fileName);

// The stored PIN files directly in `folder`, as paths: regular files only. A symbolic link, a
// FIFO, a socket or a folder with such a name is neither counted nor handed out, and no link is
// followed (deleting a listed path removes that file, never what a link points at).
QStringList filesIn(const QString &folder);

inline constexpr char kNonceFileName[] = "install-nonce.dpapi";
inline constexpr char kAttemptsSuffix[] = ".attempts.dpapi";
inline constexpr char kPinSuffix[] = ".dpapi";

}  // namespace StoredPinFiles
