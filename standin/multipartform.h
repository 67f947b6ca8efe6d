#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// A multipart/form-data body split into its parts. Part contents are views into the body
// (offset and length), so a large file part is never copied.
class MultipartForm
{
public:
    struct Part
    {
        QString name;
        QString fileName;
        bool hasFileName = false;
        QByteArray contentType;
        qsizetype offset = 0;
        qsizetype length = 0;
    };

    // False when the content type names no boundary or the body does not follow it.
    bool parse(const QByteArray &contentType, const QByteArray &body);

    const Part *part(const QString &name) const;
    QByteArray content(const Part &part) const { return m_body.mid(part.offset, part.length); }
    QByteArrayView view(const Part &part) const { return QByteArrayView(m_body).sliced(part.offset, part.length); }
    QString text(const QString &name) const;
    const QList<Part> &parts() const { return m_parts; }

    static QByteArray boundaryOf(const QByteArray &contentType);

private:
    QByteArray m_body;
    QList<Part> m_parts;
};
