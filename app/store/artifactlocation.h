#pragma once
// Where an artifact of the service lies on this computer, as LocalArtifacts resolves it: the
// candidate that has its file, or else every candidate that was tried; and the object the
// page is shown for it. Plain values: no thread rule, nothing fails.

#include <QJsonObject>
#include <QList>
#include <QString>

// One place an artifact may be: what a source of the catalogue (or the expected path) said.
// A candidate always has a resolutionSource; the answer when no source knew the artifact has
// only artifactId and status UNKNOWN.
struct ArtifactCandidate
{
    QString artifactId;
    QString status;             // LOCAL when its file is there, else MISSING, a queue status or UNKNOWN
    QString resolutionSource;   // local_artifact, mirror_queue, server_version, server_document, expected_relative_path
    QString relativePath;       // "/" separators
    QString kind;
    QString path;               // absolute; empty when the source named none
    QString reason;             // OUTSIDE_LOCAL_ROOT or FILE_NOT_FOUND, for a path that failed

    QJsonObject toJson() const;
};

struct ArtifactLocation
{
    // The candidate that has the file; when none has, the first one tried (or UNKNOWN).
    ArtifactCandidate answer;
    // Whether the search ran and found nothing: the page is then shown every candidate tried.
    bool unresolved = false;
    QList<ArtifactCandidate> candidates;   // the ones tried without success, in order

    bool isLocal() const { return answer.status == QLatin1String("LOCAL"); }
    // The answer's fields, and unresolvedCandidates after a search that found nothing.
    QJsonObject toJson() const;
};
