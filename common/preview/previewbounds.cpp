/*
 * Turns floating-point coordinates into bounded int rectangles, and fits a rectangle into an area
 * by first shrinking it, then shifting it.
 */
#include "previewbounds.h"

#include <QtGlobal>

#include <cmath>

int PreviewBounds::coordinate(double value)
{
    if (std::isnan(value))
        return 0;
    // NaN is mapped to 0 before clamping; plus or minus infinity ends up at plus or minus kLimit.
    return qRound(qBound(-kLimit, value, kLimit));
}

QRect PreviewBounds::rectangle(double x, double y, double width, double height)
{
    const int w = coordinate(width);
    const int h = coordinate(height);
    if (w <= 0 || h <= 0)
        return QRect();
    return QRect(coordinate(x), coordinate(y), w, h);
}

QRect PreviewBounds::fitted(const QRect &wanted, const QRect &area)
{
    if (area.isEmpty() || wanted.isEmpty())
        return wanted;
    const int width = qMin(wanted.width(), area.width());
    const int height = qMin(wanted.height(), area.height());
    // Example: area at 0,0 sized 800x600 and wanted x 700, width 300: width stays 300, and x is
    // bounded to 0..500, giving 500.
    const int x = qBound(area.left(), wanted.left(), area.left() + area.width() - width);
    const int y = qBound(area.top(), wanted.top(), area.top() + area.height() - height);
    return QRect(x, y, width, height);
}
