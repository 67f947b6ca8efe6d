// The coded failure: its text form, how a text from elsewhere is read as one, and which code
// any exception carries.
#include "failure.h"

#include <QTest>

#include <stdexcept>
#include <string>

class TestFailure : public QObject
{
    Q_OBJECT

private slots:
    void textForm_data();
    void textForm();
    void fromText_data();
    void fromText();
    void codeOfAnyException();
};

void TestFailure::textForm_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("code and message") << "ORVANE_SIGN_X" << "It failed." << "ORVANE_SIGN_X: It failed.";
    QTest::newRow("code alone") << "ORVANE_SIGN_X" << "" << "ORVANE_SIGN_X";
    QTest::newRow("message with colons") << "ERR_ORVANE_Y" << "a: b: c" << "ERR_ORVANE_Y: a: b: c";
    QTest::newRow("utf-8 message") << "ORVANE_SIGN_Z" << "nepavyko įrašyti" << "ORVANE_SIGN_Z: nepavyko įrašyti";
}

void TestFailure::textForm()
{
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, text);
    const orvane::Failure failure(code.toStdString(), message.toStdString());
    QCOMPARE(QString::fromStdString(failure.code()), code);
    QCOMPARE(QString::fromStdString(failure.message()), message);
    QCOMPARE(QString::fromStdString(failure.text()), text);
    QCOMPARE(QString::fromUtf8(failure.what()), text);
    // A copy (as a thrown failure is caught by value or crosses threads) keeps all three.
    const orvane::Failure copy = failure;
    QCOMPARE(QString::fromStdString(copy.code()), code);
    QCOMPARE(QString::fromUtf8(copy.what()), text);
}

void TestFailure::fromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("code and detail") << "CODE_A: detail" << "CODE_A" << "detail";
    QTest::newRow("code trimmed, first colon") << "  CODE_B : x: y" << "CODE_B" << "x: y";
    QTest::newRow("no colon") << "Host example.test not found" << "Host example.test not found" << "";
    QTest::newRow("no colon, padded") << "  plain  " << "plain" << "";
    QTest::newRow("nothing before the colon") << ": detail" << "" << "detail";
    QTest::newRow("nothing after the colon") << "CODE_C:  " << "CODE_C" << "";
    QTest::newRow("empty") << "" << "" << "";
    QTest::newRow("utf-8 detail") << "UNIQUE constraint failed: dokumentų.id" << "UNIQUE constraint failed"
                                  << "dokumentų.id";
}

void TestFailure::fromText()
{
    QFETCH(QString, text);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const orvane::Failure failure = orvane::Failure::fromText(text.toStdString());
    QCOMPARE(QString::fromStdString(failure.code()), code);
    QCOMPARE(QString::fromStdString(failure.message()), message);
    // A text already in the form comes back unchanged.
    if (text == code + QStringLiteral(": ") + message || (message.isEmpty() && text == code))
        QCOMPARE(QString::fromStdString(failure.text()), text);
}

void TestFailure::codeOfAnyException()
{
    // A Failure's code is taken as it is, never read back from its text.
    QCOMPARE(orvane::Failure::codeOf(orvane::Failure("ORVANE_SIGN_X", "a: b")), std::string("ORVANE_SIGN_X"));
    QCOMPARE(orvane::Failure::codeOf(orvane::Failure("NOT: A CODE")), std::string("NOT: A CODE"));
    // Any other exception carries the code its text has before the first colon.
    QCOMPARE(orvane::Failure::codeOf(std::runtime_error(" DRIVER : locked")), std::string("DRIVER"));
    QCOMPARE(orvane::Failure::codeOf(std::runtime_error(": nothing before")), std::string());
    QCOMPARE(orvane::Failure::codeOf(std::runtime_error("plain failure text")), std::string("plain failure text"));
    // Caught through its base, a Failure still gives its own code.
    try {
        throw orvane::Failure("ORVANE_SIGN_THROWN", "x");
    } catch (const std::exception &error) {
        QCOMPARE(orvane::Failure::codeOf(error), std::string("ORVANE_SIGN_THROWN"));
    }
}

QTEST_APPLESS_MAIN(TestFailure)
#include "test_failure.moc"
