#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// Shows a file in the desktop's file manager: selected in its folder when the file manager
// supports that, else the folder alone, else an error.
//
// Linux (filereveal_linux.cpp): org.freedesktop.FileManager1.ShowItems on the session bus,
// else QDesktopServices::openUrl of the folder's file URL.
// Windows (planned): SHParseDisplayName + SHOpenFolderAndSelectItems (no extra items, no
// flags, the item list freed with CoTaskMemFree), else the folder through the desktop URL
// handler; nativeError is then the shell's HRESULT.
class FileReveal
{
public:
    struct Result
    {
        bool ok = false;
        bool selected = false;
        QString error;          // ORVANE_SIGN_* code when !ok
        QString message;
        quint32 nativeError = 0;   // 0 when the file was selected
        QString nativeErrorText;   // why the selection failed, as the platform said it
    };

    // What a failed selection reports as native error where the platform has no HRESULT
    // of its own (E_FAIL).
    static constexpr quint32 kSelectionFailed = 0x80004005u;
    static constexpr int kFileManagerTimeoutMs = 5000;

    // `path` must be an existing regular file larger than 0 bytes.
    static Result reveal(const QString &path);

    // Replaces QDesktopServices::openUrl for the folder fallback (tests record the URL);
    // an empty function restores it.
    using UrlOpener = std::function<bool(const QUrl &)>;
    static void setUrlOpener(UrlOpener opener);
};
