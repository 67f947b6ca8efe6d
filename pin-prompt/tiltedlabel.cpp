/*
 * Paints its one-line text turned clockwise about the widget's top-left corner, in the widget's
 * own font and window-text colour.
 */
#include "tiltedlabel.h"

#include <QFontMetrics>
#include <QPainter>

namespace orvane::pinprompt {

TiltedLabel::TiltedLabel(const QString &text, double clockwiseDegrees, QWidget *parent)
    : QWidget(parent), m_text(text), m_degrees(clockwiseDegrees)
{
}

void TiltedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.rotate(m_degrees);
    // The baseline sits one ascent below the rotated origin, so the tallest glyphs start at the
    // corner instead of above it.
    painter.drawText(QPointF(0, QFontMetricsF(font()).ascent()), m_text);
}

}  // namespace orvane::pinprompt
