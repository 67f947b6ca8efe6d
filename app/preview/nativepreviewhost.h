#pragma once

#include "preview/previewreadinessreader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>

class QProcess;

// The native preview window: starts the preview host program over a rectangle of the page,
// moves it when the rectangle changes, and turns its readiness lines into page events. At most
// one host runs; a preview of another document, a change of child mode or a request without
// bounds replaces it, and a replaced host is never heard of again. The rectangle is fitted
// into the owner window (child mode) or the screen's available area, and the reply names the
// rectangle used. A host that is not ready within the readiness time limit is ended and
// reported to the page, and so is one that crashes after it was ready. The file it shows is
// held against the previews sweep while it runs.
//
// Lives on the GUI thread with the bridge that owns it; the host's signals arrive there.
class NativePreviewHost : public QObject
{
    Q_OBJECT
public:
    struct Bounds
    {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool valid = false;
    };

    explicit NativePreviewHost(QObject *parent = nullptr);
    ~NativePreviewHost() override;

    // The first regular file among the candidates under the application's folder.
    static QString locate();
    static QString locateIn(const QString &applicationFolder);
    static QStringList candidates(const QString &applicationFolder);
    // Tests point the locator at a program of theirs; empty restores the search.
    static void setProgramForTesting(const QString &program);

    // `bounds` of the request: none when width or height is 0 or less (or missing); else the
    // width is at least 320 and the height at least 240.
    static Bounds normalisedBounds(const QJsonValue &bounds);
    // The compact JSON of path, downloadUrl, localArtifactId and fileHash.
    static QString identity(const QString &path, const QJsonObject &request);
    static QStringList commandLine(const QString &path, const QString &title, const Bounds &bounds,
                                   quintptr ownerWindow, bool childMode);
    // {"height":…,"type":"bounds","width":…,"x":…,"y":…} and a LF.
    static QByteArray boundsLine(const Bounds &bounds);

    // Where a preview window may go: the client area of the application's window with that
    // handle in child mode, else the available area of its screen (the primary screen when the
    // handle is none of ours); empty when there is no screen at all.
    static QRect allowedArea(quintptr ownerWindow, bool childMode);

    // Shows the prepared file (the result of the preparation) for this request; `ownerWindow`
    // is the native handle of the application's active window, else of its main window, 0
    // when there is none (then page coordinates cannot be placed, and a request in client
    // coordinates fails). Returns the reply value with the rectangle used as `bounds`; throws
    // orvane::Failure.
    QJsonObject show(const QJsonObject &request, const QJsonObject &prepared, quintptr ownerWindow);
    // Ends the running host; true when there was one.
    bool close();

    QProcess *runningProcess() const { return m_process; }
    bool isReady() const { return m_ready; }
    // Tests shorten the readiness time limit.
    void setReadinessTimeoutMs(int timeoutMs) { m_readinessTimeoutMs = timeoutMs; }

    static constexpr int kStartTimeoutMs = 1000;
    static constexpr int kReadinessTimeoutMs = 15000;
    // The host's standard error kept for a report: its last part.
    static constexpr int kMaxStandardErrorChars = 16 * 1024;
    static constexpr int kMinWidth = 320;
    static constexpr int kMinHeight = 240;

signals:
    // "orvane-sign-native-preview-ready" with `path`, "orvane-sign-native-preview-error" with `message`.
    void pageEvent(const QString &type, const QJsonObject &detail);

private:
    void endRunningHost();
    void releaseShownFile();
    void onReadinessTimeout(QProcess *process);
    void onStandardOutput(QProcess *process);
    void onStandardError(QProcess *process);
    void onProcessError(QProcess *process);
    void onFinished(QProcess *process);
    void sendError(const QString &message);

    QPointer<QProcess> m_process;
    QString m_identity;
    QString m_path;
    bool m_childMode = false;
    bool m_ready = false;
    QString m_standardError;
    PreviewReadinessReader m_reader;
    QString m_heldPath;
    QTimer m_readinessTimer;
    int m_readinessTimeoutMs = kReadinessTimeoutMs;
};
