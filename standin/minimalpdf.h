#pragma once

#include <QByteArray>
#include <QString>

// A small, valid one-page PDF showing one line of text: the stand-in's processed outputs.
QByteArray minimalPdf(const QString &line);
