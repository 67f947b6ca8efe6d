#pragma once

#include <QString>

// The file name a download offers in its "Content-Disposition" header, made safe to use as a
// single file name: the extended UTF-8 form ("filename*=UTF-8''…") wins over the plain one,
// paths are cut to their last part, and Windows-forbidden characters become "_".
// Empty when the header is missing or names no file.
QString downloadFileNameFromContentDisposition(const QString &header);

// The sanitising half on its own: last path part, cut at "?" or "#", forbidden characters
// replaced, trailing dots and spaces removed, at most 180 characters, never empty.
QString sanitizeDownloadFileName(const QString &name);

inline constexpr char kDefaultDownloadFileName[] = "orvane-sign-document";
