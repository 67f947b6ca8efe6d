#pragma once
// How long the calling thread's event loop went without serving events: a precise 10 ms timer
// notes how late each of its ticks comes; the worst delay is the longest time the thread was
// held up (by a blocking call, a wait, a long computation).

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class EventLoopLatency : public QObject
{
public:
    static constexpr int kTickMs = 10;

    EventLoopLatency()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.elapsed();
            m_worstMs = qMax(m_worstMs, now - m_lastTickMs - kTickMs);
            m_lastTickMs = now;
        });
        m_clock.start();
        m_timer.start(kTickMs);
    }

    // The longest delay of a tick so far, in milliseconds.
    qint64 worstMs() const { return m_worstMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastTickMs = 0;
    qint64 m_worstMs = 0;
};
