#pragma once
// Where an artifact of the service was written on this computer: what recordArtifact keeps
// in local_artifacts. Plain values: no thread rule, nothing fails.

#include <QString>

struct ArtifactRecord
{
    QString artifactId;
    QString path;         // made absolute when recorded
    QString sha256;       // empty: unknown
    QString kind;         // empty: "other"
    QString documentId;   // the service's document id, empty when unknown

    // A record of where artifactId was written, its hash unknown.
    static ArtifactRecord at(const QString &artifactId, const QString &path, const QString &kind = QString(),
                             const QString &documentId = QString())
    {
        return ArtifactRecord{artifactId, path, QString(), kind, documentId};
    }
};
