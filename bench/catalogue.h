#pragma once
// Shared by the benchmarks that list a large catalogue: documents with one version each,
// written straight into the store (no files behind them).

#include "store/importrecord.h"
#include "store/localstore.h"

#include <QLatin1Char>
#include <QString>

namespace bench {

inline void fillCatalogue(LocalStore &store, int documents)
{
    for (int i = 0; i < documents; ++i) {
        const QString name = QStringLiteral("Sutartis %1.pdf").arg(i);
        ImportRecord record;
        record.path = QStringLiteral("/nowhere/") + name;
        record.relativePath = name;
        record.name = name;
        record.size = 1000 + i;
        record.sha256 = QString(64, QLatin1Char('a'));
        record.mimeType = QStringLiteral("application/pdf");
        store.insertImportedDocument(record);
    }
}

}  // namespace bench
