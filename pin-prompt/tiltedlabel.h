#pragma once
// A one-line text drawn with its baseline turned clockwise by a few degrees around the top-left
// corner, like a static control whose font has a negative escapement.

#include <QString>
#include <QWidget>

namespace orvane::pinprompt {

class TiltedLabel : public QWidget {
    Q_OBJECT

public:
    TiltedLabel(const QString &text, double clockwiseDegrees, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    double clockwiseDegrees() const { return m_degrees; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    double m_degrees;
};

}  // namespace orvane::pinprompt
