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
};
