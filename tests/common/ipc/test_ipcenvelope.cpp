// The envelope writer's exact bytes and the lenient scanner's reading of hostile input.
#include "envelope.h"

#include <QtTest>

using namespace orvane::ipc;

namespace {

// Turns the envelope's std::string fields into QByteArray so QTEST can compare them with the table
// columns.
QByteArray q(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

// JSON text written with single quotes for readability: each ' becomes a double quote.
QByteArray json(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

std::string_view view(const QByteArray &bytes)
{
    // The explicit size keeps embedded NUL bytes, which the "not json at all" and NUL rows depend
    // on. The view is only valid while bytes lives.
    return std::string_view(bytes.constData(), std::size_t(bytes.size()));
}

}  // namespace

class TestIpcEnvelope : public QObject {
    Q_OBJECT

private slots:
    // Each row gives a body and what the scanner must report. A field that is not found reads as
    // empty, and a payload that is not found reads as {}.
    void readEnvelopeScansFields_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QByteArray>("correlationId");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("payload");

        // All fields present: each value is taken from the first matching key, and the payload is
        // copied as raw object text.
        QTest::newRow("full request")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'r1','correlationId':'c1','type':'cng.sign','source':'host','payload':{'a':1}}")
            << true << QByteArray("r1") << QByteArray("c1") << QByteArray("cng.sign") << QByteArray("host") << json("{'a':1}");
        // Missing correlationId and source do not make the envelope invalid; they just stay empty.
        QTest::newRow("no correlationId and no source")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'r2','type':'cng.list-certificates','payload':{}}")
            << true << QByteArray("r2") << QByteArray() << QByteArray("cng.list-certificates") << QByteArray() << QByteArray("{}");
        // Without an id the envelope is invalid, but type and payload are still scanned.
        QTest::newRow("no id")
            << json("{'schemaVersion':'0.1.0','kind':'request','type':'cng.sign','payload':{}}")
            << false << QByteArray() << QByteArray() << QByteArray("cng.sign") << QByteArray() << QByteArray("{}");
        // The scanner skips to the next quote after the key. With 7 as the value, that quote opens
        // "type", so id reads as type and the envelope stays valid.
        QTest::newRow("number-valued id takes the next quoted text")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':7,'type':'cng.sign','payload':{}}")
            << true << QByteArray("type") << QByteArray() << QByteArray("cng.sign") << QByteArray() << QByteArray("{}");
        // Inside a value a backslash is dropped and the next byte is kept as it is, so \" gives a
        // quote and \n gives the letter n.
        QTest::newRow("escaped quote kept, backslash-n is the letter n")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'a\\'b','source':'a\\nb','type':'t'}")
            << true << QByteArray("a\"b") << QByteArray() << QByteArray("t") << QByteArray("anb") << QByteArray("{}");
        // Brace counting skips over strings, escaped quotes included, so the payload ends at the
        // brace that really closes it.
        QTest::newRow("payload string holding a closing brace")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'r','type':'t','payload':{'x':'}','y':{'z':'\\'}'}}}")
            << true << QByteArray("r") << QByteArray() << QByteArray("t") << QByteArray() << json("{'x':'}','y':{'z':'\\'}'}}");
        // A payload that is not an object reads as {}.
        QTest::newRow("null payload")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'r','type':'t','payload':null}")
            << true << QByteArray("r") << QByteArray() << QByteArray("t") << QByteArray() << QByteArray("{}");
        // If the braces never balance, the payload falls back to {} while the other fields still
        // read.
        QTest::newRow("payload braces never balance")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'r','type':'t','payload':{'a':{'b':1}")
            << true << QByteArray("r") << QByteArray() << QByteArray("t") << QByteArray() << QByteArray("{}");
        // A value with no closing quote counts as absent, so id is empty and the envelope invalid.
        QTest::newRow("unterminated value")
            << json("{'schemaVersion':'0.1.0','kind':'request','type':'t','id':'abc")
            << false << QByteArray() << QByteArray() << QByteArray("t") << QByteArray() << QByteArray("{}");
        // A trailing backslash has no byte to keep, so the value is again unterminated.
        QTest::newRow("backslash as last byte")
            << json("{'schemaVersion':'0.1.0','kind':'request','type':'t','id':'abc\\")
            << false << QByteArray() << QByteArray() << QByteArray("t") << QByteArray() << QByteArray("{}");
        // A key at the very end, with no colon, yields no value.
        QTest::newRow("key without colon")
            << json("{'schemaVersion':'0.1.0','kind':'request','type':'t','id'")
            << false << QByteArray() << QByteArray() << QByteArray("t") << QByteArray() << QByteArray("{}");
        // An empty schemaVersion makes the envelope invalid even though id and type are read.
        QTest::newRow("empty schemaVersion")
            << json("{'schemaVersion':'','kind':'request','id':'r','type':'t'}")
            << false << QByteArray("r") << QByteArray() << QByteArray("t") << QByteArray() << QByteArray("{}");
        // The whole body is 8 bytes. Nothing is scanned, even the p key, and the envelope is
        // invalid.
        QTest::newRow("shorter than 9 bytes") << json("{'p':{}}") << false << QByteArray() << QByteArray()
                                              << QByteArray() << QByteArray() << QByteArray("{}");
        // Arbitrary bytes around the key do not stop the scan; even the 0x01 between "id" and its
        // colon is passed over. The envelope still comes out invalid.
        QTest::newRow("not json at all") << QByteArray("\x00\xff\"id\"\x01:\"\xc4\x97\"", 12) << false
                                         << QByteArray("\xc4\x97") << QByteArray() << QByteArray() << QByteArray()
                                         << QByteArray("{}");
        // The scan is textual and not nested, so keys inside the payload are found before the
        // outer ones.
        QTest::newRow("first occurrence wins")
            << json("{'payload':{'id':'inner','type':'x'},'schemaVersion':'1','kind':'k','id':'outer','type':'t'}")
            << true << QByteArray("inner") << QByteArray() << QByteArray("x") << QByteArray()
            << json("{'id':'inner','type':'x'}");
    }

    // Each field of the scanned envelope is compared with its row.
    void readEnvelopeScansFields()
    {
        QFETCH(QByteArray, body);
        const IpcEnvelope envelope = readEnvelope(view(body));
        QTEST(envelope.valid, "valid");
        QTEST(q(envelope.id), "id");
        QTEST(q(envelope.correlationId), "correlationId");
        QTEST(q(envelope.type), "type");
        QTEST(q(envelope.source), "source");
        QTEST(q(envelope.payload), "payload");
    }

    // Each row sets id, correlationId and payload on a default envelope and gives the exact bytes
    // the writer must produce.
    void writeEnvelopeExactBytes_data()
    {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QByteArray>("correlationId");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("expected");

        // schemaVersion and kind are fixed. An empty correlationId is written as null, while empty
        // id, type and source are written as "".
        QTest::newRow("defaults")
            << QByteArray() << QByteArray() << QByteArray("{}")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'','correlationId':null,'type':'','source':'','payload':{}}");
        // An empty payload is written as {}.
        QTest::newRow("empty payload is an empty object")
            << QByteArray("x") << QByteArray() << QByteArray()
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'x','correlationId':null,'type':'','source':'','payload':{}}");
        // A non-empty payload goes in verbatim, with no check that it is JSON.
        QTest::newRow("correlation and raw payload")
            << QByteArray("x") << QByteArray("req-1") << QByteArray("not even json")
            << json("{'schemaVersion':'0.1.0','kind':'request','id':'x','correlationId':'req-1','type':'','source':'','payload':not even json}");
        // Quote, backslash, tab, CR and LF are escaped. The 0x01 byte and UTF-8 bytes pass through
        // unchanged.
        QTest::newRow("escaped values")
            << QByteArray("a\"b\\c\td\x01\xc4\x97") << QByteArray("\r\n") << QByteArray("{}")
            << QByteArray("{\"schemaVersion\":\"0.1.0\",\"kind\":\"request\",\"id\":\"a\\\"b\\\\c\\td\x01\xc4\x97\","
                          "\"correlationId\":\"\\r\\n\",\"type\":\"\",\"source\":\"\",\"payload\":{}}");
    }

    void writeEnvelopeExactBytes()
    {
        QFETCH(QByteArray, id);
        QFETCH(QByteArray, correlationId);
        QFETCH(QByteArray, payload);
        IpcEnvelope envelope;
        envelope.id = id.toStdString();
        envelope.correlationId = correlationId.toStdString();
        envelope.payload = payload.toStdString();
        QTEST(q(writeEnvelope(envelope)), "expected");
    }

    // The escaping table one way (writer) and back through the scanner, which drops each
    // backslash and keeps the next byte as it is.
    void escapingTableBothWays_data()
    {
        // raw is the input, escaped is what escapeJsonString gives, and scannedBack is what
        // readEnvelope returns after a write.
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("escaped");
        QTest::addColumn<QByteArray>("scannedBack");

        QTest::newRow("quote") << QByteArray("\"") << QByteArray("\\\"") << QByteArray("\"");
        QTest::newRow("backslash") << QByteArray("\\") << QByteArray("\\\\") << QByteArray("\\");
        // 0x08 is written as \b, and the scanner reads it back as the letter b, not 0x08.
        QTest::newRow("0x08") << QByteArray("\x08") << QByteArray("\\b") << QByteArray("b");
        QTest::newRow("0x09") << QByteArray("\x09") << QByteArray("\\t") << QByteArray("t");
        QTest::newRow("0x0A") << QByteArray("\x0a") << QByteArray("\\n") << QByteArray("n");
        QTest::newRow("0x0C") << QByteArray("\x0c") << QByteArray("\\f") << QByteArray("f");
        QTest::newRow("0x0D") << QByteArray("\x0d") << QByteArray("\\r") << QByteArray("r");
        // Only the seven bytes above are escaped; other control bytes pass raw.
        QTest::newRow("0x01 unchanged") << QByteArray("\x01") << QByteArray("\x01") << QByteArray("\x01");
        QTest::newRow("0x1F unchanged") << QByteArray("\x1f") << QByteArray("\x1f") << QByteArray("\x1f");
        QTest::newRow("0x7F unchanged") << QByteArray("\x7f") << QByteArray("\x7f") << QByteArray("\x7f");
        QTest::newRow("non-ASCII unchanged") << QByteArray("\xc4\x97\xff") << QByteArray("\xc4\x97\xff")
                                             << QByteArray("\xc4\x97\xff");
        QTest::newRow("slash unchanged") << QByteArray("/") << QByteArray("/") << QByteArray("/");
        // The explicit length keeps the single NUL byte, which a plain literal would lose.
        QTest::newRow("NUL unchanged") << QByteArray("\0", 1) << QByteArray("\0", 1) << QByteArray("\0", 1);
    }

    void escapingTableBothWays()
    {
        QFETCH(QByteArray, raw);
        QTEST(q(escapeJsonString(view(raw))), "escaped");

        IpcEnvelope envelope;
        // A non-empty id is set so the round trip can pass the validity check.
        envelope.id = "id";
        envelope.type = raw.toStdString();
        // The raw bytes travel in the type field, which is checked against scannedBack.
        const IpcEnvelope back = readEnvelope(writeEnvelope(envelope));
        QVERIFY(back.valid);
        QTEST(q(back.type), "scannedBack");
    }

    // scanJsonString reports whether a quoted value was found, separately from its text.
    void scannerReportsPresence_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("value");

        QTest::newRow("present") << json("{'hashFunction':'SHA-384'}") << true << QByteArray("SHA-384");
        // An empty string still counts as present, unlike an absent key.
        QTest::newRow("present and empty") << json("{'hashFunction':''}") << true << QByteArray();
        QTest::newRow("absent") << json("{'other':'SHA-384'}") << false << QByteArray();
        // An unterminated value counts as absent.
        QTest::newRow("no closing quote") << json("{'hashFunction':'SHA") << false << QByteArray();
        // A value that is not a string, such as null, counts as absent.
        QTest::newRow("no opening quote") << json("{'hashFunction':null}") << false << QByteArray();
    }

    void scannerReportsPresence()
    {
        QFETCH(QByteArray, text);
        const ScannedString scanned = scanJsonString(view(text), "hashFunction");
        QTEST(scanned.present, "present");
        QTEST(q(scanned.value), "value");
    }
};

// Runs the tests without constructing a QApplication.
QTEST_APPLESS_MAIN(TestIpcEnvelope)
#include "test_ipcenvelope.moc"
