#pragma once

#include <QRect>

// The rectangle of a preview window, bounded on every side: page numbers of any size are first
// held within ±kLimit (so no sum of them overflows an int), then the rectangle is fitted into
// the area it may take (the owner window in child mode, the screen's available area
// otherwise): no larger than the area, moved inside it. Shared by the app, which replies with
// the fitted rectangle, and the preview program, which fits what it is given again. Pure
// functions; Qt Core only.
class PreviewBounds
{
public:
    // One coordinate held within ±kLimit, rounded; not-a-number is 0.
    static int coordinate(double value);
    // The rectangle of four coordinates, each held within ±kLimit; empty when the width or
    // the height is 0 or less.
    static QRect rectangle(double x, double y, double width, double height);
    // `wanted` no larger than `area` and inside it; `wanted` as it is when `area` is empty.
    static QRect fitted(const QRect &wanted, const QRect &area);

    static constexpr double kLimit = 1000000.0;
};
