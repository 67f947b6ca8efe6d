#include "signingtokenscanner.h"

#include "cardscan.h"

#include <QtConcurrent/QtConcurrentRun>

SigningTokenScanner::SigningTokenScanner(QObject *parent) : QObject(parent)
{
    connect(&m_watcher, &QFutureWatcher<unsigned>::finished, this, [this] {
        emit finished((m_watcher.result() & smartcard::SigningTokenPresent) != 0);
    });
}

bool SigningTokenScanner::start()
{
    if (m_watcher.isRunning())
        return false;
    ++m_startedScans;
    m_watcher.setFuture(QtConcurrent::run(&smartcard::scanCardFlags));
    return true;
}
