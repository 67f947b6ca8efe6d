#pragma once
// One row of a statement LocalStoreConnection::readEachRow steps through, read straight from
// SQLite: text as UTF-8 into a QString, integers as they are, no QVariant per value.
//
// Valid only inside the read call it is handed to, on the connection's thread. Nothing fails:
// a column out of range reads as NULL.

#include <QJsonValue>
#include <QString>

struct sqlite3_stmt;

class SqliteRow
{
public:
    explicit SqliteRow(sqlite3_stmt *statement) : m_statement(statement) {}

    int columnCount() const;
    QString columnName(int column) const;
    // NULL reads as a null QString, any text (also '') as a non-null one.
    QString text(int column) const;
    qint64 integer(int column) const;
    bool isNull(int column) const;
    bool isNullOrEmpty(int column) const;   // NULL, or text or a blob of no bytes
    // As a row read into JSON: NULL as null, an integer as a number, anything else as text.
    QJsonValue json(int column) const;

private:
    sqlite3_stmt *m_statement;
};
