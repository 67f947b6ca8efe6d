#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Small, valid Office Open XML documents (stored ZIP, no compression): a Word document with
// one paragraph per line, and an Excel workbook with one sheet of text cells. The stand-in's
// demo documents and the preview tests use them.
QByteArray minimalDocx(const QStringList &paragraphs);
QByteArray minimalXlsx(const QList<QStringList> &rows);
