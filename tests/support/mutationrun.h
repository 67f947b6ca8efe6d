#pragma once
// The fuzz harnesses' deterministic run for the normal suite: seed inputs edited a few times
// each (tokens inserted, bytes removed, random bytes inserted, and for binary formats bytes
// overwritten in place) from a fixed random seed, so every run checks the same inputs.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <functional>

struct MutationPlan
{
    quint32 seed = 0;
    int rounds = 0;
    int maxEdits = 0;     // each input gets 1 … maxEdits edits
    int maxRemoved = 0;   // a removal takes 0 … maxRemoved - 1 bytes
    bool overwrite = false;   // also overwrite bytes in place (offsets stay where they were)
};

inline void runMutations(const QList<QByteArray> &seeds, const QList<QByteArray> &tokens, const MutationPlan &plan,
                         const std::function<void(const QByteArray &)> &check)
{
    QRandomGenerator random(plan.seed);
    for (int round = 0; round < plan.rounds; ++round) {
        QByteArray input = seeds.at(random.bounded(int(seeds.size())));
        const int edits = 1 + random.bounded(plan.maxEdits);
        for (int edit = 0; edit < edits; ++edit) {
            const int at = random.bounded(int(input.size()) + 1);
            switch (random.bounded(plan.overwrite ? 4 : 3)) {
            case 0:
                input.insert(at, tokens.at(random.bounded(int(tokens.size()))));
                break;
            case 1:
                input.remove(at, random.bounded(plan.maxRemoved));
                break;
            case 2:
                input.insert(at, char(random.bounded(256)));
                break;
            default: {
                const QByteArray token = tokens.at(random.bounded(int(tokens.size())));
                input.replace(at, int(token.size()), token);
                break;
            }
            }
        }
        check(input);
    }
}

// The files of a libFuzzer target's seed corpus (tests/fuzz/corpus/<name>), in name order.
inline QList<QByteArray> seedCorpus(const QString &sourceDir, const QString &name)
{
    QList<QByteArray> seeds;
    const QDir corpus(sourceDir + QLatin1String("/tests/fuzz/corpus/") + name);
    for (const QString &file : corpus.entryList(QDir::Files, QDir::Name)) {
        QFile seed(corpus.filePath(file));
        if (seed.open(QIODevice::ReadOnly))
            seeds << seed.readAll();
    }
    return seeds;
}
