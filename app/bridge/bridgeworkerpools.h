#pragma once

#include <QDeadlineTimer>
#include <QString>

class QThreadPool;

// The threads bridge worker calls run on. A call that waits long on something outside the
// program has a pool of its own, so that it can never take the threads every other call needs:
// "usb:" calls (a PIN prompt waits for the user for minutes, a card for its daemon) and
// "sign:runPdfTool" (a job followed for up to 7 minutes). Office exports wait on a queue of
// their own. Everything else runs on Qt's global pool, which these calls therefore never starve.
//
// Threading: any thread. The pools live for the whole process (never destroyed: a call still
// finishing while the program ends may reach for one). Failure: none.
class BridgeWorkerPools
{
public:
    static QThreadPool *poolFor(const QString &method);
    // Waits until every pool, the global one included, is idle or the deadline has passed;
    // false when something still runs.
    static bool waitForDone(const QDeadlineTimer &deadline);
};
