// The locked buffer that carries a PIN: whole pages with room for a terminator, bounded
// copies, and zeroed memory after clear.
#include "lockedsecretbuffer.h"

#include <QtTest>

#include <unistd.h>

using orvane::ipc::LockedSecretBuffer;

class TestLockedSecretBuffer : public QObject {
    Q_OBJECT

private slots:
    // Capacity is the smallest whole number of pages that is strictly larger than the length. With
    // 4096-byte pages, length 4095 gives 4096, and length 4096 gives 8192.
    void capacityIsWholePagesWithRoomForOneMore_data()
    {
        const int page = int(::sysconf(_SC_PAGESIZE));
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("capacity");
        QTest::newRow("empty") << 0 << page;
        QTest::newRow("four digits") << 4 << page;
        QTest::newRow("one short of a page") << page - 1 << page;
        QTest::newRow("exactly a page") << page << 2 * page;
    }

    void capacityIsWholePagesWithRoomForOneMore()
    {
        QFETCH(int, length);
        LockedSecretBuffer buffer{std::size_t(length)};
        QTEST(int(buffer.capacity()), "capacity");
        // The constructor only reserves the space; nothing is stored yet.
        QCOMPARE(buffer.size(), std::size_t(0));
    }

    void assignIsBoundedAndClearZeroes()
    {
        LockedSecretBuffer buffer(4);
        // Filling the whole capacity is refused, because one byte must stay free.
        QVERIFY(!buffer.assign(QByteArray(int(buffer.capacity()), 'x').constData(), buffer.capacity()));
        QVERIFY(buffer.assign("1234", 4));
        QCOMPARE(buffer.view(), std::string_view("1234"));
        buffer.clear();
        QCOMPARE(buffer.size(), std::size_t(0));
        // Reads the full capacity, not just the old four bytes, to show clear zeroes every byte.
        const QByteArray region(reinterpret_cast<const char *>(buffer.data()), int(buffer.capacity()));
        QCOMPARE(region, QByteArray(int(buffer.capacity()), '\0'));
    }
};

QTEST_APPLESS_MAIN(TestLockedSecretBuffer)
#include "test_lockedsecretbuffer.moc"
