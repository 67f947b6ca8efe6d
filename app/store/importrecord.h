#pragma once
// What an import hands to the insert of a new document: the registered file and its facts,
// from an import (DocumentImport::prepareImport) or the folder scan. Plain values: no thread
// rule, nothing fails.

#include <QString>

struct ImportRecord
{
    QString path;           // absolute path of the registered file
    QString relativePath;   // to the local root, with "/" separators
    QString name;           // empty: the file name of path
    QString title;          // empty: the title rule applied to that name
    qint64 size = 0;
    QString sha256;
    QString mimeType;
    QString documentId;     // empty: a new id
    QString versionId;      // empty: a new id
};
