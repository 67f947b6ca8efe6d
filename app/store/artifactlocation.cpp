// ArtifactLocation: the object the page is shown for a resolved artifact.
#include "store/artifactlocation.h"

#include <QJsonArray>

// A candidate without a resolutionSource (the UNKNOWN answer) gives only artifactId and status.
// Otherwise relativePath and kind are always written, even when empty, while path and reason are
// left out when empty.
QJsonObject ArtifactCandidate::toJson() const
{
    QJsonObject object{{QStringLiteral("artifactId"), artifactId}, {QStringLiteral("status"), status}};
    if (resolutionSource.isEmpty())
        return object;
    object.insert(QStringLiteral("resolutionSource"), resolutionSource);
    object.insert(QStringLiteral("relativePath"), relativePath);
    object.insert(QStringLiteral("kind"), kind);
    if (!path.isEmpty())
        object.insert(QStringLiteral("path"), path);
    if (!reason.isEmpty())
        object.insert(QStringLiteral("reason"), reason);
    return object;
}

QJsonObject ArtifactLocation::toJson() const
{
    QJsonObject object = answer.toJson();
    // The candidates are added only when the flag is set, even if the list is empty, and never
    // otherwise.
    if (unresolved) {
        QJsonArray tried;
        for (const ArtifactCandidate &candidate : candidates)
            tried.append(candidate.toJson());
        object.insert(QStringLiteral("unresolvedCandidates"), tried);
    }
    return object;
}
