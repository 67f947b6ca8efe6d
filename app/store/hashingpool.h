#pragma once

class QThreadPool;

// The threads that hash files for the catalogue. Imports and reconciles hash while they hold
// the catalogue's writer lock; on the global pool, a second import or reconcile waiting for
// that lock could take the last free thread and the hashes would never run. These threads
// only ever hash, so they always make progress.
QThreadPool *catalogueHashingPool();
