#pragma once
// The catalogue's tables and the migration ladder that brings a database file of any earlier
// version (or a new, empty one) to the current schema.
//
// Runs on the thread of the connection it is given. A failing statement is thrown as
// orvane::Failure with the SQL driver's text; the ladder runs in one transaction, so the
// file stays as it was.

#include <QSqlDatabase>
#include <QString>

class LocalStoreSchema
{
public:
    // Sets the connection's journal mode and foreign keys, then migrates when the file's
    // version is behind. Adds every statement it runs to `statements`.
    static void migrate(QSqlDatabase &db, quint64 &statements);

private:
    // Runs the statements of a script (separated by semicolons) one by one.
    static void runScript(QSqlDatabase &db, const QString &script, quint64 &statements);
};
