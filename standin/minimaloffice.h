#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Small, valid Office Open XML documents (stored ZIP, no compression): a Word document with
// one paragraph per line, and an Excel workbook with one sheet of text cells. The stand-in's
// demo documents and the preview tests use them.
QByteArray minimalDocx(const QStringList &paragraphs);
// The same with a picture after the paragraphs that is not in the file: the document links to
// it at `pictureUrl` (an outside address a careless converter would fetch).
QByteArray minimalDocxWithLinkedPicture(const QStringList &paragraphs, const QString &pictureUrl);
QByteArray minimalXlsx(const QList<QStringList> &rows);
