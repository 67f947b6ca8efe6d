// The previews sweep against a folder the test lays out with aged files: old downloads and
// served copies go, fresh ones stay; leftover temporaries go once they are older than any
// running download or export could be; the export cache is cut to its cap, least recently used
// first; a file a running preview holds, a file the caller keeps, and anything a link points
// at stay.
#include "preview/previewsweeper.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using Limits = PreviewSweeper::Limits;

const QDateTime kNow = QDateTime::currentDateTimeUtc();
constexpr qint64 kMinute = 60 * 1000;
constexpr qint64 kHour = 60 * kMinute;

}  // namespace

class TestPreviewSweeper : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void sweep_data();
    void sweep();
    void linksAreNeverFollowed();

private:
    // Writes `bytes` bytes at `relative` (a folder when it ends in "/"), last written `ageMs` ago.
    QString make(const QString &relative, qint64 ageMs, int bytes = 10);
    QStringList remaining() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_previews;
};

void TestPreviewSweeper::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_previews = m_dir->filePath(QStringLiteral("previews"));
    QVERIFY(QDir().mkpath(m_previews));
}

QString TestPreviewSweeper::make(const QString &relative, qint64 ageMs, int bytes)
{
    const QString path = m_previews + QLatin1Char('/') + relative;
    const QDateTime when = kNow.addMSecs(-ageMs);
    if (relative.endsWith(QLatin1Char('/'))) {
        // An export's folder: its profile inside, the folder's own time set last.
        QDir().mkpath(path + QStringLiteral("profile/user"));
        QFile inside(path + QStringLiteral("profile/user/registrymodifications.xcu"));
        inside.open(QIODevice::WriteOnly);
        inside.close();
        const timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
        return QDir::cleanPath(path);
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(bytes, 'x'));
    file.flush();   // before the time is set: the write would set it anew
    file.setFileTime(when, QFileDevice::FileModificationTime);
    return path;
}

QStringList TestPreviewSweeper::remaining() const
{
    QStringList names;
    QDirIterator it(m_previews, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(m_previews).relativeFilePath(it.next());
        if (!relative.contains(QLatin1String("/profile")))
            names << relative;
    }
    names.sort();
    return names;
}

void TestPreviewSweeper::sweep_data()
{
    // files: "<relative path>:<age in minutes>[:<bytes>]"; a path ending in "/" is a folder.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<qint64>("cacheCap");
    QTest::addColumn<QStringList>("left");

    const QString day = QString::number(24 * 60 + 1);
    QTest::newRow("downloads and served copies older than a day")
        << QStringList{"1700000000000_aaaaaaaa_Senas.pdf:" + day, "1700000000001_bbbbbbbb_Naujas.pdf:60",
                       "served/0123456789abcdef01234567-Senas.pdf:" + day, "served/fedcba9876543210fedcba98-Naujas.pdf:5"}
        << QStringList() << QStringList() << PreviewSweeper::kCacheCapBytes
        << QStringList{"1700000000001_bbbbbbbb_Naujas.pdf", "served", "served/fedcba9876543210fedcba98-Naujas.pdf"};
    QTest::newRow("leftover temporaries, but not a running download or export")
        << QStringList{".download-old.partial:31", ".download-running.partial:2", "served/.served-old.partial:31",
                       "cache/.export-old/:31", "cache/.export-running/:1"}
        << QStringList() << QStringList() << PreviewSweeper::kCacheCapBytes
        << QStringList{".download-running.partial", "cache", "cache/.export-running", "served"};
    QTest::newRow("the cache cut to its cap, least recently used first")
        << QStringList{"cache/a.pdf:300:400", "cache/b.pdf:200:400", "cache/c.pdf:100:400", "cache/d.pdf:" + day + ":100"}
        << QStringList() << QStringList() << qint64(900)
        << QStringList{"cache", "cache/b.pdf", "cache/c.pdf"};
    QTest::newRow("what a running preview holds, or the caller keeps, stays")
        << QStringList{"1700000000000_aaaaaaaa_Rodomas.pdf:" + day, "1700000000000_cccccccc_Grazinamas.pdf:" + day,
                       "cache/rodomas.pdf:500:400", "cache/senas.pdf:400:400"}
        << QStringList{"1700000000000_aaaaaaaa_Rodomas.pdf", "cache/rodomas.pdf"}
        << QStringList{"1700000000000_cccccccc_Grazinamas.pdf"} << qint64(500)
        << QStringList{"1700000000000_aaaaaaaa_Rodomas.pdf", "1700000000000_cccccccc_Grazinamas.pdf", "cache",
                       "cache/rodomas.pdf"};
}

void TestPreviewSweeper::sweep()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, held);
    QFETCH(QStringList, kept);
    QFETCH(qint64, cacheCap);
    QFETCH(QStringList, left);
    for (const QString &described : files) {
        const QStringList parts = described.split(QLatin1Char(':'));
        make(parts.at(0), parts.at(1).toLongLong() * kMinute, parts.value(2, QStringLiteral("10")).toInt());
    }
    QStringList keep;
    for (const QString &relative : kept)
        keep << m_previews + QLatin1Char('/') + relative;
    for (const QString &relative : held)
        PreviewSweeper::hold(m_previews + QLatin1Char('/') + relative);
    Limits limits;
    limits.cacheCapBytes = cacheCap;
    const PreviewSweeper::Report report = PreviewSweeper::sweep(m_previews, keep, limits, kNow);
    for (const QString &relative : held)
        PreviewSweeper::release(m_previews + QLatin1Char('/') + relative);
    QVERIFY(report.ran);
    QCOMPARE(remaining(), left);
    // Released, a held file is an old download like any other.
    if (!held.isEmpty()) {
        PreviewSweeper::sweep(m_previews, keep, limits, kNow);
        QVERIFY(!remaining().contains(held.first()));
    }
}

void TestPreviewSweeper::linksAreNeverFollowed()
{
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString secret = outside.filePath(QStringLiteral("Sutartis.pdf"));
    QFile file(secret);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep me");
    file.close();
    QVERIFY(QFile::link(secret, m_previews + QStringLiteral("/1700000000000_aaaaaaaa_link.pdf")));
    QVERIFY(QFile::link(outside.path(), m_previews + QStringLiteral("/served")));
    QVERIFY(QFile::link(outside.path(), m_previews + QStringLiteral("/cache")));
    Limits limits;
    limits.maxAgeMs = -kHour;   // everything is "old"
    limits.temporaryAgeMs = -kHour;
    limits.cacheCapBytes = 0;
    PreviewSweeper::sweep(m_previews, QStringList(), limits, QDateTime::currentDateTimeUtc());
    QVERIFY(QFileInfo::exists(secret));
    QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList{QStringLiteral("Sutartis.pdf")});
}

QTEST_GUILESS_MAIN(TestPreviewSweeper)
#include "test_previewsweeper.moc"
