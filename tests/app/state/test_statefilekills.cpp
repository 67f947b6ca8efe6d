// State files survive a kill at any moment: a child process saves device.json (or fills the
// catalogue) in a loop and is killed with SIGKILL at varied moments; every time, what is on
// disk is whole (the old or the new content), never torn.
#include "shell/applicationidentity.h"
#include "state/appstate.h"
#include "store/localstore.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

// The child alternates between these two themes, so each save writes a different complete file,
// and the parent accepts either one as whole.
const QStringList kThemes{QStringLiteral("light"), QStringLiteral("dark")};

// Child: saves the device file over and over, switching between two whole contents.
int saveLoop()
{
    // Never returns; the loop ends only when the parent sends SIGKILL, possibly in the middle of a
    // write.
    AppState state;
    for (int i = 0;; ++i)
        state.setTheme(kThemes.at(i % 2));
}

// Child: imports new files into the catalogue over and over.
int importLoop(const QString &root)
{
    // Each pass writes f<i>.txt with its index followed by 2000 'k' bytes, closes it so the
    // content is complete, and imports it. A kill can land inside the catalogue transaction.
    AppState state;
    state.setLocalRoot(root);
    LocalStore store(&state);
    for (int i = 0;; ++i) {
        const QString path = QDir(root).filePath(QStringLiteral("f%1.txt").arg(i));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray::number(i) + QByteArray(2000, 'k'));
        file.close();
        store.importFiles({path});
    }
}

// SIGKILL cannot be caught, so no cleanup runs in the child. waitForFinished reaps it, waiting at
// most 5000 ms, before the parent reads the files.
void killAfter(QProcess &child, int ms)
{
    QTest::qWait(ms);
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished(5000);
}

}  // namespace

class TestStateFileKills : public QObject
{
    Q_OBJECT
private slots:
    void deviceFileIsAlwaysWhole();
    void catalogueStaysConsistent();
};

void TestStateFileKills::deviceFileIsAlwaysWhole()
{
    {
        // Seeds device.json in its own scope, so the file exists with a whole content before the
        // first kill.
        AppState seed;
        seed.setTheme(kThemes.first());
    }
    const QString path = AppState().deviceFilePath();
    // A fixed seed makes the sequence of kill delays the same on every run.
    QRandomGenerator random(20261213);
    for (int round = 0; round < 25; ++round) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--save-loop")});
        QVERIFY(child.waitForStarted());
        // bounded(120) gives 0 to 119, so the kill falls between 30 and 149 ms after start.
        killAfter(child, 30 + int(random.bounded(120)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonParseError error{};
        const QJsonObject saved = QJsonDocument::fromJson(file.readAll(), &error).object();
        // A half-written file would fail to parse here; the round number is included to show which
        // kill caused it.
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(QStringLiteral("round %1: %2").arg(round).arg(error.errorString())));
        QVERIFY2(kThemes.contains(saved.value(QLatin1String("theme")).toString()), qPrintable(QString::number(round)));
    }
    // The temporaries of killed saves do not pile up: the next start removes the old ones.
    const QDir folder(QFileInfo(path).absolutePath());
    // Each leftover temporary is backdated by 120 seconds, so it counts as old when the next
    // AppState starts.
    for (const QString &leftover : folder.entryList({QStringLiteral("device.json.*")}, QDir::Files)) {
        QFile file(folder.filePath(leftover));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime));
    }
    AppState restarted;
    QCOMPARE(folder.entryList({QStringLiteral("device.json.*")}, QDir::Files), QStringList());
    QVERIFY(kThemes.contains(restarted.theme()));
}

void TestStateFileKills::catalogueStaysConsistent()
{
    // The temporary folder holds only the imported files; the catalogue is local.db in the app
    // state folder. Three kills land 300 to 699 ms after each start.
    QTemporaryDir root;
    QRandomGenerator random(7);
    for (int round = 0; round < 3; ++round) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--import-loop"), root.path()});
        QVERIFY(child.waitForStarted());
        killAfter(child, 300 + int(random.bounded(400)));
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db")));
    QVERIFY(db.open());
    {
        QSqlQuery query(db);
        // integrity_check answers with a single row reading "ok" when the file is sound.
        QVERIFY(query.exec(QStringLiteral("PRAGMA integrity_check")) && query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("ok"));
        // Counts documents whose current_version_id points at no version row. A nonzero count
        // would mean a document was committed without its version.
        QVERIFY(query.exec(QStringLiteral("SELECT COUNT(*) FROM local_documents d LEFT JOIN local_versions v "
                                          "ON v.id = d.current_version_id WHERE v.id IS NULL")) && query.next());
        QCOMPARE(query.value(0).toInt(), 0);
        QVERIFY(query.exec(QStringLiteral("SELECT COUNT(*) FROM local_documents")) && query.next());
        // At least one import must have committed; otherwise the consistency checks would pass on
        // an empty table.
        QVERIFY(query.value(0).toInt() > 0);
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

// The same executable is also the child: --save-loop or --import-loop <root> selects a loop, and
// anything else runs the tests. applyApplicationIdentity runs before any branch, so the parent and
// both child modes start under the same identity.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    applyApplicationIdentity();
    const QStringList arguments = application.arguments();
    if (arguments.contains(QStringLiteral("--save-loop")))
        return saveLoop();
    // Exactly three arguments: the program path, the flag and the root folder.
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--import-loop"))
        return importLoop(arguments.at(2));
    TestStateFileKills test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_statefilekills.moc"
