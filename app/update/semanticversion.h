#pragma once

#include <QString>
#include <QStringList>

// A semantic version (major.minor.patch, optional pre-release after "-", optional build
// metadata after "+"), ordered by the semantic-versioning rules: the three numbers
// numerically, then a version without pre-release above one with it, then the pre-release
// identifiers one by one (numeric ones numerically and below alphanumeric ones, which compare
// as ASCII text; more identifiers rank higher when all before them are equal). Build metadata
// takes no part in the order.
class SemanticVersion
{
public:
    // Invalid unless the whole text matches the pattern (no leading zeros in the numbers).
    static SemanticVersion parse(const QString &text);

    bool isValid() const { return m_valid; }
    bool isStable() const { return m_valid && m_preRelease.isEmpty(); }
    QStringList preRelease() const { return m_preRelease; }

    // <0, 0 or >0; invalid versions compare below valid ones and equal to each other.
    static int compare(const SemanticVersion &a, const SemanticVersion &b);

private:
    bool m_valid = false;
    quint64 m_major = 0;
    quint64 m_minor = 0;
    quint64 m_patch = 0;
    QStringList m_preRelease;
};
