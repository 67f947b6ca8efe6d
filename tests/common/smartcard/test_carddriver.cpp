// The card driver table and the ATR lookup: longest prefix wins, table order breaks ties; and
// the texts of PC/SC failures.
#include "carddriver.h"
#include "cardscan.h"

#include <QtTest>

using orvane::smartcard::CardDriver;

// Qt Test cases for the driver table, the ATR lookup and the PC/SC helper texts; they need no
// reader and no card.
class TestCardDriver : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives an ATR in lowercase hex and the driver id the lookup must return for it.
    void lookupInTheTable_data()
    {
        QTest::addColumn<QString>("atr");
        QTest::addColumn<QString>("driverId");   // empty: no driver

        const QString eid = QStringLiteral("lt-eid-mtcos-masktech");
        const QString token = QStringLiteral("rc-bit4id-tokenme-evo-ii");
        QTest::newRow("eID, full prefix") << "3b9d188131fc358031c0694d54434f5300" << eid;
        QTest::newRow("eID, short prefix") << "3b9d18810000" << eid;
        // Matched by the table's 3bff9600008131 prefix; the digits after it do not matter.
        QTest::newRow("token ATR by its 14-digit prefix") << "3bff9600008131fe4380318065b0846566fb120176" << token;
        QTest::newRow("token, long prefix") << "3bff1800008131fe45006b150c03020101014234ff" << token;
        QTest::newRow("any 3b9f card is a token") << "3b9f958131fe9f006646530400000000" << token;
        QTest::newRow("exactly the prefix") << "3b9f" << token;
        // Differs from the 3bff9600008131 prefix in its 14th digit, and no other prefix fits, so
        // there is no driver.
        QTest::newRow("3bff96 with another tail") << "3bff9600008132fe43" << QString();
        // The ATR is shorter than the long 3bff18 prefix, and a prefix matches only when the ATR
        // holds all of it.
        QTest::newRow("3bff18 cut short of the long prefix") << "3bff1800008131fe45006b15" << QString();
        QTest::newRow("eID prefix cut short") << "3b9d18" << QString();
        QTest::newRow("another card") << "3b8f8001804f0ca000000306030001000000006a" << QString();
        // The empty ATR matches nothing, not even the short 3b9f prefix.
        QTest::newRow("empty ATR") << "" << QString();
    }

    void lookupInTheTable()
    {
        QFETCH(QString, atr);
        QFETCH(QString, driverId);
        const std::vector<CardDriver> table = orvane::smartcard::cardDriverTable();
        const CardDriver *driver = orvane::smartcard::findCardDriver(table, atr.toStdString());
        // A null result is compared as the empty string, so the no-driver rows need no special
        // case.
        QCOMPARE(driver ? QString::fromStdString(driver->id) : QString(), driverId);
    }

    // Pins the shipped table: its size, ids, names, the token's prefixes and AIDs. Any edit to the
    // table has to be reflected here.
    void tableIsAsShipped()
    {
        const std::vector<CardDriver> table = orvane::smartcard::cardDriverTable();
        QCOMPARE(table.size(), size_t(2));
        QCOMPARE(table[0].id, std::string("lt-eid-mtcos-masktech"));
        QCOMPARE(table[0].name, std::string("Lithuanian eID (MTCOS Pro 2.6 / MaskTech)"));
        QCOMPARE(table[0].firstValue, 0u);
        QCOMPARE(table[0].secondValue, 0x101u);
        QCOMPARE(table[1].id, std::string("rc-bit4id-tokenme-evo-ii"));
        QCOMPARE(table[1].name, std::string("RC Bit4id TokenME EVO II"));
        QCOMPARE(table[1].atrPrefixes, (std::vector<std::string>{"3b9f", "3bff9600008131", "3bff1800008131fe45006b150c03020101014234"}));
        QCOMPARE(table[1].aids, std::vector<std::string>{"a000000063504b43532d3135"});
    }

    // A two-driver table built here checks the tie rules. For "3b0102ff" the first driver's
    // longest match is "3b01" (4 digits) and the second's is "3b0102" (6), so the second wins. For
    // "3b01ee" both match "3b01" with 4 digits, so the first wins by table order.
    void longestPrefixThenTableOrder_data()
    {
        QTest::addColumn<QString>("atr");
        QTest::addColumn<QString>("driverId");
        QTest::newRow("longer prefix of a later driver wins") << "3b0102ff" << "second";
        QTest::newRow("equal length: earlier driver wins") << "3b01ee" << "first";
        QTest::newRow("only the short one matches") << "3b0f" << "first";
    }

    void longestPrefixThenTableOrder()
    {
        QFETCH(QString, atr);
        QFETCH(QString, driverId);
        const std::vector<CardDriver> table = {
            {"first", "First", "", {"3b", "3b01"}, {}, 0, 0},
            {"second", "Second", "", {"3b01", "3b0102"}, {}, 0, 0},
        };
        const CardDriver *driver = orvane::smartcard::findCardDriver(table, atr.toStdString());
        // Every row has a match, so a null driver is a failure in itself.
        QVERIFY(driver);
        QCOMPARE(QString::fromStdString(driver->id), driverId);
    }

    void failureTextsAndHex()
    {
        // The expected text shows 0x8010000C as the signed 32-bit value -2146435060, even where
        // long has 64 bits.
        QCOMPARE(orvane::smartcard::pcscFailureText("SCardConnect", long(0x8010000CL)),
                 std::string("SCardConnect failed with PC/SC code -2146435060"));
        QCOMPARE(orvane::smartcard::pcscFailureText("SCardListReaders(length)", 6),
                 std::string("SCardListReaders(length) failed with PC/SC code 6"));
        const unsigned char atr[] = {0x3b, 0xff, 0x96, 0x00, 0x0a};
        // Two lowercase digits per byte with the leading zero kept: 0x0a becomes "0a".
        QCOMPARE(orvane::smartcard::toLowerHex(atr, sizeof atr), std::string("3bff96000a"));
    }
};

// Runs the test without creating any Qt application object.
QTEST_APPLESS_MAIN(TestCardDriver)
#include "test_carddriver.moc"
