#pragma once

#include <QString>

#include <atomic>
#include <memory>

// The process-wide table of running artifact reveals: operation id -> cancel flag. The GUI
// thread registers, cancels and unregisters; the worker doing the reveal polls the flag.
// The table's mutex is held only for the lookups and updates themselves.
class ArtifactRevealRegistry
{
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    // Letters, digits, "_" and "-", 1 to 128 characters.
    static bool isValidOperationId(const QString &operationId);
    // False for an invalid id or one that is already registered.
    static bool registerOperation(const QString &operationId);
    // The operation's flag, or null when it is not registered.
    static CancelFlag lookup(const QString &operationId);
    // Sets the flag; true when the operation was registered.
    static bool cancel(const QString &operationId);
    static void cancelAll();
    static void unregisterOperation(const QString &operationId);

    static constexpr int kMaxOperationIdLength = 128;
};
