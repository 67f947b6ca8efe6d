/*
 * Reads one column of the current SQLite result row straight from the statement handle: text
 * decoded from UTF-8 by its byte count, integers as 64-bit, NULL kept apart from empty text, and a
 * JSON mapping built on those readers.
 */
#include "store/sqliterow.h"

#include <sqlite3.h>

int SqliteRow::columnCount() const { return sqlite3_column_count(m_statement); }

QString SqliteRow::columnName(int column) const
{
    return QString::fromUtf8(sqlite3_column_name(m_statement, column));
}

QString SqliteRow::text(int column) const
{
    if (isNull(column))
        return QString();
    // The text is fetched before its byte count so the count measures the UTF-8 form that was just
    // produced.
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    const int size = sqlite3_column_bytes(m_statement, column);
    // Zero bytes yields a non-null empty string, so empty text stays distinct from NULL.
    if (!bytes || size == 0)
        return QStringLiteral("");
    return QString::fromUtf8(bytes, size);
}

qint64 SqliteRow::integer(int column) const { return sqlite3_column_int64(m_statement, column); }

bool SqliteRow::isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

bool SqliteRow::isNullOrEmpty(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_NULL:
        return true;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
        return sqlite3_column_bytes(m_statement, column) == 0;
    // Integers and reals are never empty; a stored 0 returns false.
    default:
        return false;
    }
}

QJsonValue SqliteRow::json(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_NULL:
        return QJsonValue(QJsonValue::Null);
    case SQLITE_INTEGER:
        return QJsonValue(integer(column));
    // REAL and BLOB values fall through to text, so a stored 1.5 comes out as the string "1.5".
    default:
        return QJsonValue(text(column));
    }
}
