#pragma once

#include "previewhostoptions.h"

#include <QByteArray>
#include <QWidget>

class QSocketNotifier;

// The preview host's window: the content in a window of its own (borderless at the given
// bounds when asked) or embedded into the owner's native window in child mode. Prints
// {"ok":true} once the content has been painted for the first time, follows the bounds lines
// read from standard input, and ends the program when standard input closes.
class PreviewWindow : public QWidget
{
    Q_OBJECT
public:
    PreviewWindow(const PreviewHostOptions &options, QWidget *content);

    // Places and shows the window (embedding it first in child mode).
    void present();
    void applyBounds(const QRect &bounds);
    void watchStandardInput(int descriptor);

    // One readiness line on standard output, flushed at once.
    static void printLine(const QByteArray &jsonLine);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void readInput();

    PreviewHostOptions m_options;
    QWidget *m_content = nullptr;
    QSocketNotifier *m_input = nullptr;
    QByteArray m_pending;
    bool m_readySent = false;
};
