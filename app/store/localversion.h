#pragma once
// A row of local_versions (one file a document has had on disk) as the store hands it out,
// and the record upsertVersion writes: a version that becomes its document's current one.
// Plain values: no thread rule, nothing fails.

#include <QString>

struct LocalVersion
{
    QString id;
    QString documentId;
    QString kind;           // ORIGINAL for an import, else the caller's (SIGNED, PROCESSED, ...)
    QString path;           // absolute
    QString relativePath;   // to the local root, with "/" separators
    QString sha256;
    qint64 sizeBytes = 0;
    QString mimeType;
    QString serverVersionId;   // empty until the service's version id is known
    QString createdAt;
};

// Empty id, kind, mimeType, serverVersionId and documentStatus take their defaults: a new id,
// SIGNED, application/pdf, the version's id, SIGNED. serverDocumentId fills the document's
// service id only where it has none yet.
struct VersionRecord
{
    QString id;
    QString documentId;
    QString serverDocumentId;
    QString kind;
    QString path;
    QString relativePath;
    QString sha256;
    qint64 sizeBytes = 0;
    QString mimeType;
    QString serverVersionId;
    QString documentStatus;
};
