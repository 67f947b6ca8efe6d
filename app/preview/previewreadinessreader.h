#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Reads the preview host's standard output: one JSON object per line, lines ended by LF or
// CR LF, arriving in pieces of any size. A line counts when it is an object with `ok` or
// `state`: `ok` true is readiness, anything else an error whose text is `message`, else
// `state`, else "unknown". Other lines are skipped. A line longer than kMaxLineBytes is
// skipped whole (however it was split), so a host that never ends its line cannot make the
// remainder grow without bound. Qt Core only.
class PreviewReadinessReader
{
public:
    struct Line
    {
        bool ready = false;
        QString message;   // empty when ready
        bool operator==(const Line &other) const { return ready == other.ready && message == other.message; }
    };

    // The counting lines completed by this piece, in order.
    QList<Line> feed(const QByteArray &piece);
    // The incomplete last line so far.
    const QByteArray &remainder() const { return m_remainder; }

    // One complete line without its ending; nothing when it does not count.
    static bool parseLine(const QByteArray &line, Line *out);

    static constexpr int kMaxLineBytes = 64 * 1024;

private:
    QByteArray m_remainder;
    bool m_skipping = false;   // inside a line already longer than the limit
};
