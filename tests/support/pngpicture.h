#pragma once
// A small flat picture as PNG bytes, for the preview tests that show a picture.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

inline QByteArray pngPicture(int width, int height)
{
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
}
