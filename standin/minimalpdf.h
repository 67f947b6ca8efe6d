#pragma once

#include <QByteArray>
#include <QString>

// A small, valid one-page PDF showing one line of text: the stand-in's processed outputs.
// `paddingBytes` makes it that much larger (a comment in the page's content), for tests of
// large documents.
QByteArray minimalPdf(const QString &line, qint64 paddingBytes = 0);
