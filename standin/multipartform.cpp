/*
 * Splits a multipart/form-data body into parts without copying their contents. parse keeps the
 * whole body in m_body, takes the boundary from the Content-Type through boundaryOf, then walks
 * from delimiter to delimiter. For each part it reads the header lines for a form name, a file
 * name and a content type, and records the content as an offset and length into m_body. part finds
 * a part by form name and text decodes its bytes as UTF-8. Both depend on the last parse, because
 * a new parse clears the list and replaces the body that the offsets point into.
 */
#include "multipartform.h"

#include <QRegularExpression>

// Returns an empty array when the type is not multipart/form-data, has no boundary parameter, or
// the boundary is longer than 200 bytes. For example, `multipart/form-data; boundary="abc"` yields
// abc with the quotes removed. Parameter names match case-insensitively, and the first boundary
// parameter wins.
QByteArray MultipartForm::boundaryOf(const QByteArray &contentType)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data"))
        return QByteArray();
    for (const QByteArray &parameter : contentType.split(';')) {
        const QByteArray trimmed = parameter.trimmed();
        if (!trimmed.toLower().startsWith("boundary="))
            continue;
        // 9 is the length of "boundary=".
        QByteArray value = trimmed.mid(9).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value.size() <= 200 ? value : QByteArray();
    }
    return QByteArray();
}

// Only quoted values match, so an unquoted name="x" counts as not found. The pattern needs a
// semicolon before the key, which stops name= from matching inside filename=.
static QString dispositionParameter(const QString &disposition, const QString &key, bool *found)
{
    const QRegularExpression pattern(QStringLiteral(";\\s*%1=\"([^\"]*)\"").arg(key),
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(disposition);
    if (found)
        *found = match.hasMatch();
    return match.hasMatch() ? match.captured(1) : QString();
}

bool MultipartForm::parse(const QByteArray &contentType, const QByteArray &body)
{
    // Clearing first means a failed parse leaves no parts from an earlier body.
    m_parts.clear();
    m_body = body;
    const QByteArray boundary = boundaryOf(contentType);
    if (boundary.isEmpty())
        return false;
    const QByteArray delimiter = "--" + boundary;
    // Any preamble before the first delimiter is skipped.
    qsizetype position = m_body.indexOf(delimiter);
    if (position < 0)
        return false;
    while (true) {
        // After a delimiter, "--" marks the closing one and ends with success; anything other than
        // CRLF is malformed.
        position += delimiter.size();
        if (m_body.mid(position, 2) == "--")
            return true; // closing delimiter
        if (m_body.mid(position, 2) != "\r\n")
            return false;
        position += 2;
        // Headers end at the first blank line; a part without one makes the whole body malformed.
        const qsizetype headEnd = m_body.indexOf("\r\n\r\n", position);
        if (headEnd < 0)
            return false;
        Part part;
        // Lines are split on LF only; trimming drops the CR, and a line with no name before a
        // colon is ignored.
        for (const QByteArray &line : m_body.mid(position, headEnd - position).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            const qsizetype colon = trimmed.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = trimmed.left(colon).trimmed().toLower();
            const QByteArray value = trimmed.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                const QString disposition = QString::fromUtf8(value);
                part.name = dispositionParameter(disposition, QStringLiteral("name"), nullptr);
                part.fileName = dispositionParameter(disposition, QStringLiteral("filename"), &part.hasFileName);
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        // Content starts after the four-byte CRLFCRLF and ends before the CRLF that precedes the
        // next delimiter, so that CRLF is not part of the content.
        part.offset = headEnd + 4;
        const qsizetype next = m_body.indexOf("\r\n" + delimiter, part.offset);
        if (next < 0)
            return false;
        part.length = next - part.offset;
        m_parts.append(part);
        // Skips the CRLF and lands on the next delimiter itself, so the loop head steps past it
        // and checks for "--" or CRLF again.
        position = next + 2;
    }
}

// Returns the first part with that name, or null. The pointer goes into m_parts and becomes
// invalid after the next parse.
const MultipartForm::Part *MultipartForm::part(const QString &name) const
{
    for (const Part &candidate : m_parts) {
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

// An empty string when no part has that name.
QString MultipartForm::text(const QString &name) const
{
    const Part *found = part(name);
    return found ? QString::fromUtf8(content(*found)) : QString();
}
