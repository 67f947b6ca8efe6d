// The file name a download offers, from hostile and ordinary "Content-Disposition" headers.
#include "api/contentdisposition.h"

#include <QUrl>
#include <QtTest>

// Data-driven tests for two free functions: the header parser is checked against exact expected
// names, and the sanitizer against properties that must hold for any input.
class TestContentDisposition : public QObject
{
    Q_OBJECT
private slots:
    void fileName_data();
    void fileName();
    void sanitizedNameIsAlwaysOneSafeName_data();
    void sanitizedNameIsAlwaysOneSafeName();
};

void TestContentDisposition::fileName_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("expected");

    // A null header and a header with no filename parameter both give a null string, not the
    // fallback name.
    QTest::newRow("none") << QString() << QString();
    QTest::newRow("no file name") << "attachment" << QString();
    QTest::newRow("plain quoted") << "attachment; filename=\"sutartis.pdf\""
                                  << "sutartis.pdf";
    QTest::newRow("plain unquoted") << "attachment; filename=sutartis.pdf; size=3"
                                    << "sutartis.pdf";
    QTest::newRow("case and spaces") << "ATTACHMENT; FileName  =  \"a.pdf\""
                                     << "a.pdf";
    // The UTF-8 filename* value wins over the plain filename whichever comes first, and its
    // percent escapes are decoded; a filename* in another charset is dropped and the plain value
    // is used.
    QTest::newRow("extended beside plain")
        << "attachment; filename=\"Sutartis.pdf\"; filename*=UTF-8''Sutartis%20%C5%A0ilut%C4%97.pdf"
        << QString::fromUtf8("Sutartis Šilutė.pdf");
    QTest::newRow("extended before plain")
        << "attachment; filename*=utf-8''%C4%85.pdf; filename=\"a.pdf\"" << QString::fromUtf8("ą.pdf");
    QTest::newRow("extended quoted") << "attachment; filename*=UTF-8''\"r%C5%AB.pdf\"" << QString::fromUtf8("rū.pdf");
    QTest::newRow("other charset falls back") << "attachment; filename*=ISO-8859-1''caf%E9.pdf; filename=\"cafe.pdf\""
                                              << "cafe.pdf";
    // Only the last path component survives, whether it is split by slash, backslash or their
    // percent-encoded forms.
    QTest::newRow("unix path") << "attachment; filename=\"../../etc/passwd\""
                               << "passwd";
    QTest::newRow("windows path") << "attachment; filename=\"C:\\Users\\x\\boot.ini\""
                                  << "boot.ini";
    QTest::newRow("encoded path") << "attachment; filename*=UTF-8''..%2F..%2Fsecret.txt"
                                  << "secret.txt";
    QTest::newRow("encoded backslash path") << "attachment; filename*=UTF-8''a%5Cb%5Cc.pdf"
                                            << "c.pdf";
    // When nothing is left after removing separators, dots or a query part, the fixed fallback
    // name is returned; an empty quoted name instead yields a null string.
    QTest::newRow("only separators") << "attachment; filename=\"///\""
                                     << "orvane-sign-document";
    // Each forbidden character becomes one underscore, five here, and the trailing dots are then
    // stripped.
    QTest::newRow("forbidden and dots") << "attachment; filename=\"<>:|*...\""
                                        << "_____";
    QTest::newRow("only dots") << "attachment; filename=\"...\""
                               << "orvane-sign-document";
    QTest::newRow("dot dot") << "attachment; filename=\"..\""
                             << "orvane-sign-document";
    QTest::newRow("trailing dots and spaces") << "attachment; filename=\"ataskaita.pdf. . \""
                                              << "ataskaita.pdf";
    QTest::newRow("query and fragment") << "attachment; filename=\"a.pdf?x=1#y\""
                                        << "a.pdf";
    QTest::newRow("starts with query") << "attachment; filename=\"?x=1\""
                                       << "orvane-sign-document";
    // NUL, line feed and 0x1F each become an underscore, which gives a_b_c_.pdf.
    QTest::newRow("control characters") << "attachment; filename*=UTF-8''a%00b%0Ac%1F.pdf"
                                        << "a_b_c_.pdf";
    QTest::newRow("empty extended value") << "attachment; filename*=UTF-8''%20"
                                          << "orvane-sign-document";
    QTest::newRow("empty quotes") << "attachment; filename=\"\"" << QString();
    // 300 a's plus .pdf is cut to 176 a's, so the name with its extension is exactly 180
    // characters.
    QTest::newRow("long name keeps its extension")
        << "attachment; filename=\"" + QString(300, QLatin1Char('a')) + ".pdf\"" << QString(176, QLatin1Char('a')) + ".pdf";
    // 117 two-byte characters are 234 UTF-8 bytes; with .docx that is only 122 characters, well
    // under 180, so this cut is set by the byte count, not the character count.
    QTest::newRow("long two-byte name: the byte limit, extension kept")
        << "attachment; filename*=UTF-8''" + QString::fromLatin1(QUrl::toPercentEncoding(QString(200, QChar(0x0105)))) + ".docx"
        << QString(117, QChar(0x0105)) + ".docx";
    // The stem may keep 176 characters: 175 a's and the first dot. That dot is then trimmed, which
    // leaves 175 a's plus .pdf.
    QTest::newRow("cut exposes dots and spaces")
        << "attachment; filename=\"" + QString(175, QLatin1Char('a')) + ". .xyz.pdf\"" << QString(175, QLatin1Char('a')) + ".pdf";
    // A suffix that contains spaces is not taken as an extension, so the whole name is cut to 180
    // characters, all of them a's.
    QTest::newRow("long name whose suffix is no extension")
        << "attachment; filename=\"" + QString(300, QLatin1Char('a')) + ".not an extension\"" << QString(180, QLatin1Char('a'));
}

void TestContentDisposition::fileName()
{
    QFETCH(QString, header);
    QFETCH(QString, expected);
    QCOMPARE(downloadFileNameFromContentDisposition(header), expected);
}

void TestContentDisposition::sanitizedNameIsAlwaysOneSafeName_data()
{
    QTest::addColumn<QString>("name");
    // 179 b's followed by two emoji of two UTF-16 units each, so a cut at 180 would split the
    // first emoji.
    QTest::newRow("surrogate pair at the cut") << QString(179, QLatin1Char('b')) + QString::fromUtf8("😀😀");
    // A cut at 180 leaves a trailing space, which must then be trimmed.
    QTest::newRow("space at the cut") << QString(179, QLatin1Char('b')) + QStringLiteral("  c");
    QTest::newRow("all forbidden") << QString::fromLatin1("<>:\"/\\|?*");
    QTest::newRow("nul bytes") << QString(5, QChar(0));
    QTest::newRow("spaces only") << QString(12, QLatin1Char(' '));
    QTest::newRow("mixed separators") << QString::fromLatin1("a/b\\..\\c/. /");
}

// Checks the invariants for any input: non-empty, at most 180 UTF-16 units, no forbidden or
// control character, no trailing dot or space, and no unpaired high surrogate at the end.
void TestContentDisposition::sanitizedNameIsAlwaysOneSafeName()
{
    QFETCH(QString, name);
    const QString safe = sanitizeDownloadFileName(name);
    QVERIFY(!safe.isEmpty());
    QVERIFY(safe.size() <= 180);
    static const QRegularExpression forbidden(QStringLiteral("[<>:\"/\\\\|?*\\x00-\\x1F]"));
    QVERIFY(!safe.contains(forbidden));
    QVERIFY(!safe.endsWith(QLatin1Char('.')) && !safe.endsWith(QLatin1Char(' ')));
    QVERIFY(!safe.back().isHighSurrogate());
}

// No application object is created, because the functions under test need no event loop.
QTEST_APPLESS_MAIN(TestContentDisposition)
#include "test_contentdisposition.moc"
