/*
 * Runs one card scan on a detached thread that writes into a shared Scan, while a 25 ms timer on
 * the owner's thread polls it; the poll reports the token flag when the scan is done, or reports
 * false at the deadline and keeps the scan as m_stuck, which blocks start until that thread
 * finishes.
 */
#include "usb/signingtokenscanner.h"

#include "cardscan.h"

#include <atomic>
#include <thread>

// What a scan's thread hands back; shared, so a scan left behind may still finish into it.
struct SigningTokenScanner::Scan
{
    std::atomic<bool> done{false};
    std::atomic<unsigned> flags{0};
};

namespace {

// How often the owner looks for a scan's result.
constexpr int kPollMs = 25;

}  // namespace

SigningTokenScanner::SigningTokenScanner(QObject *parent) : QObject(parent)
{
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, &SigningTokenScanner::checkRunningScan);
}

SigningTokenScanner::~SigningTokenScanner() = default;

bool SigningTokenScanner::isStuck() const { return m_stuck && !m_stuck->done.load(); }

bool SigningTokenScanner::start()
{
    if (m_running || isStuck())
        return false;
    // Reached only when any earlier stuck scan has finished, so dropping it loses nothing; the
    // thread holds its own reference.
    m_stuck.reset();
    ++m_startedScans;
    m_running = std::make_shared<Scan>();
    std::thread([scan = m_running] {
        scan->flags = orvane::smartcard::scanCardFlags();
        scan->done = true;
    }).detach();
    m_clock.start();
    m_poll.start();
    return true;
}

void SigningTokenScanner::checkRunningScan()
{
    if (!m_running) {
        m_poll.stop();
        return;
    }
    bool present = false;
    if (m_running->done.load()) {
        present = (m_running->flags.load() & orvane::smartcard::SigningTokenPresent) != 0;
    } else if (m_clock.elapsed() >= m_deadlineMs) {
        ++m_abandonedScans;
        // Kept so isStuck can see the thread finish later; its result is never reported.
        m_stuck = m_running;
        qWarning("Orvane Sign: the smart-card service did not answer within %d ms; the signing-token check "
                 "waits until it does.", m_deadlineMs);
    } else {
        return;
    }
    m_running.reset();
    m_poll.stop();
    emit finished(present);
}
