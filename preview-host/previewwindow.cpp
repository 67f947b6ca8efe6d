#include "previewwindow.h"

#include "ownerwindow.h"
#include "previewbounds.h"
#include "previewcontent.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

namespace {

// The view (and the picture inside a scroll area) is announced by the document's name.
void nameForScreenReaders(QWidget *content, const QString &documentName)
{
    content->setAccessibleName(documentName);
    content->setAccessibleDescription(QStringLiteral("Dokumento peržiūra"));
    if (auto *area = qobject_cast<QScrollArea *>(content); area && area->widget())
        area->widget()->setAccessibleName(documentName);
}

}  // namespace

PreviewWindow::PreviewWindow(const PreviewHostOptions &options, QWidget *content)
    : QWidget(nullptr), m_options(options), m_content(content)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    content->setParent(this);
    layout->addWidget(content);
    setWindowTitle(options.title.isEmpty() ? options.file : options.title);
    nameForScreenReaders(content, windowTitle());
    Qt::WindowFlags flags = Qt::Window;
    if (options.borderless || options.child)
        flags |= Qt::FramelessWindowHint;
    setWindowFlags(flags);
    // Readiness is the first paint of what shows the document.
    PreviewContent::documentSurface(content)->installEventFilter(this);
}

void PreviewWindow::printLine(const QByteArray &jsonLine)
{
    std::fwrite(jsonLine.constData(), 1, size_t(jsonLine.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PreviewWindow::present()
{
    if (m_options.child && m_options.ownerWindow != 0) {
        // Embedded: the owner's native window becomes this window's parent, and the bounds are
        // in the owner's coordinates.
        winId();
        windowHandle()->setParent(QWindow::fromWinId(WId(m_options.ownerWindow)));
        applyBounds(m_options.hasBounds ? m_options.bounds : allowedArea(QRect()));
    } else {
        if (m_options.ownerWindow != 0) {
            winId();
            windowHandle()->setTransientParent(QWindow::fromWinId(WId(m_options.ownerWindow)));
        }
        if (m_options.hasBounds)
            applyBounds(m_options.bounds);
        else
            resize(900, 1000);
    }
    show();
}

QRect PreviewWindow::allowedArea(const QRect &bounds) const
{
    if (m_options.child && m_options.ownerWindow != 0) {
        QSize ownerSize;
        QString reason;
        if (OwnerWindow::inspect(m_options.ownerWindow, &ownerSize, &reason) && !ownerSize.isEmpty())
            return QRect(QPoint(0, 0), ownerSize);
    }
    QScreen *screen = QGuiApplication::screenAt(bounds.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void PreviewWindow::applyBounds(const QRect &bounds)
{
    const QRect fitted = PreviewBounds::fitted(bounds, allowedArea(bounds));
    if (windowHandle())
        windowHandle()->setGeometry(fitted);
    setGeometry(fitted);
}

void PreviewWindow::watchStandardInput(int descriptor)
{
    m_input = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, &PreviewWindow::readInput);
}

void PreviewWindow::readInput()
{
    char buffer[4096];
    const ssize_t got = ::read(int(m_input->socket()), buffer, sizeof buffer);
    if (got <= 0) {
        // The application closed our input (or went away): the preview ends with it. exit(),
        // not quit(): a quit is refused while a window is shown.
        m_input->setEnabled(false);
        QCoreApplication::exit(0);
        return;
    }
    m_pending.append(buffer, qsizetype(got));
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        QRect bounds;
        if (parseBoundsLine(line, &bounds))
            applyBounds(bounds);
    }
    if (m_pending.size() > 64 * 1024)
        m_pending.clear();   // no bounds line is that long
}

bool PreviewWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && !m_readySent) {
        m_readySent = true;
        // After this paint has reached the window.
        QTimer::singleShot(0, this, [] { printLine(QByteArrayLiteral("{\"ok\":true,\"state\":\"ready\"}")); });
    }
    return QWidget::eventFilter(watched, event);
}
