/*
 * Splits the preview host's output into lines and reads each as a readiness report; parseLine
 * judges one line and feed keeps the unfinished tail between pieces.
 */
#include "preview/previewreadinessreader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

bool PreviewReadinessReader::parseLine(const QByteArray &line, Line *out)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &error);
    // Invalid JSON, arrays and scalars do not count.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    if (!object.contains(QLatin1String("ok")) && !object.contains(QLatin1String("state")))
        return false;
    Line result;
    // Only a JSON boolean true is readiness: {"ok":"true"} is an error with message "unknown".
    if (object.value(QLatin1String("ok")).toBool(false)) {
        result.ready = true;
    } else {
        result.message = object.value(QLatin1String("message")).toString();
        if (result.message.isEmpty())
            result.message = object.value(QLatin1String("state")).toString();
        if (result.message.isEmpty())
            result.message = QStringLiteral("unknown");
    }
    *out = result;
    return true;
}

QList<PreviewReadinessReader::Line> PreviewReadinessReader::feed(const QByteArray &piece)
{
    QList<Line> lines;
    qsizetype start = 0;
    // Using <= lets the text after the last LF, possibly empty, reach the remainder before the
    // loop breaks.
    while (start <= piece.size()) {
        const qsizetype end = piece.indexOf('\n', start);
        const QByteArray part = piece.mid(start, end < 0 ? -1 : end - start);
        if (!m_skipping) {
            // Up to kMaxLineBytes + 1 bytes are collected; beyond that the line is dropped and
            // later parts are ignored until its LF.
            if (m_remainder.size() + part.size() > kMaxLineBytes + 1) {
                // Longer than any line we read (the one extra byte is a CR before the LF).
                m_skipping = true;
                m_remainder.clear();
            } else {
                m_remainder += part;
            }
        }
        if (end < 0)
            break;
        if (!m_skipping) {
            QByteArray line;
            line.swap(m_remainder);
            if (line.endsWith('\r'))
                line.chop(1);
            Line parsed;
            // Checked again after the CR is chopped: 65537 bytes ending in CR pass, while 65537
            // bytes without CR are skipped.
            if (line.size() <= kMaxLineBytes && parseLine(line, &parsed))
                lines.append(parsed);
        }
        // An LF always ends the line, so skipping and the remainder restart for the next one.
        m_skipping = false;
        m_remainder.clear();
        start = end + 1;
    }
    return lines;
}
