#pragma once

#include "previewhostoptions.h"

#include <QByteArray>
#include <QWidget>

class QSocketNotifier;

// The preview host's window: the content in a window of its own (borderless at the given
// bounds when asked) or embedded into the owner's native window in child mode. Every
// rectangle it takes, from the command line or a bounds line, is fitted into the owner window
// (child mode) or the screen's available area. Prints {"ok":true} once the document has been
// painted for the first time, follows the bounds lines read from standard input, and ends the
// program when standard input closes. The owner is checked before the window is made
// (OwnerWindow). GUI thread only.
class PreviewWindow : public QWidget
{
    Q_OBJECT
public:
    PreviewWindow(const PreviewHostOptions &options, QWidget *content);

    // Places and shows the window (embedding it first in child mode).
    void present();
    void applyBounds(const QRect &bounds);
    void watchStandardInput(int descriptor);
    // Where the window may go: the owner's client area in child mode, else the available
    // area of the screen under the rectangle (an empty rectangle when nothing is known).
    QRect allowedArea(const QRect &bounds) const;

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
