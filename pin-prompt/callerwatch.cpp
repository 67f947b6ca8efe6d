#include "callerwatch.h"

#include "childlifetime.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

namespace orvane::pinprompt {

CallerWatch::CallerWatch(int inputFd, QObject *parent) : QObject(parent), m_fd(inputFd)
{
    if (!orvane::process::isPipeOrSocket(m_fd))
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CallerWatch::onReadable);
}

void CallerWatch::onReadable()
{
    // Anything the caller sends after its request is not part of the protocol and is dropped;
    // only the hang-up counts.
    char discarded[512];
    const ssize_t got = ::read(m_fd, discarded, sizeof discarded);
    if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN)))
        return;
    m_notifier->setEnabled(false);
    if (m_gone)
        return;
    m_gone = true;
    emit callerGone();
}

}  // namespace orvane::pinprompt
