// The virtual PIV card through a real pcscd and vpcd, APDU by APDU over PC/SC: selection,
// the data objects, the PIN's retry counter, GENERAL AUTHENTICATE with both keys (signatures
// checked by OpenSSL against the card's certificates), command and response chaining, the
// status words of malformed commands, removal and re-insertion, and the delay per APDU.
#include "pcsccardconnection.h"
#include "pcscdfixture.h"
#include "testcertificates.h"
#include "virtualpivcard.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Commands are written as hex strings, and the answers are compared in the same lowercase hex.
const QString kSelect = QStringLiteral("00a4040009a0000003080000100000");
const QString kVerifyRight = QStringLiteral("0020008008313233343536ffff");
const QString kVerifyWrong = QStringLiteral("0020008008303030303030ffff");
// VERIFY without data asks for the PIN's status: 9000 when verified, otherwise 63cX with X tries
// left.
const QString kStatus = QStringLiteral("00200080");
// The whole discovery object as PivDataModel builds it: the AID and the PIN usage policy inside
// tag 7E.
const QString kDiscovery = QStringLiteral("7e124f0ba0000003080000100001005f2f024000");
// The DER DigestInfo prefix for SHA-256; with the 32-byte digest appended it is 51 bytes long.
const QByteArray kSha256DigestInfo = QByteArray::fromHex("3031300d060960864801650304020105000420");

// GENERAL AUTHENTICATE data: 7C { 82 (empty), 81 challenge }.
QByteArray authenticateTemplate(const QByteArray &challenge)
{
    // BER length: one byte below 128, 81 plus one byte up to 255, 82 plus two bytes above that.
    // For a 32-byte challenge the 81 element is 34 bytes, adding 82 00 makes 36, and wrapping in
    // 7C gives 38 (0x26), the Lc used in the rows.
    auto tlv = [](const QByteArray &tag, const QByteArray &value) {
        QByteArray length;
        if (value.size() < 0x80)
            length = QByteArray(1, char(value.size()));
        else if (value.size() <= 0xff)
            length = QByteArray::fromHex("81") + char(value.size());
        else
            length = QByteArray::fromHex("82") + char(value.size() >> 8) + char(value.size() & 0xff);
        return tag + length + value;
    };
    // The empty 82 element asks the card to put its answer there.
    return tlv(QByteArray::fromHex("7c"), QByteArray::fromHex("8200") + tlv(QByteArray::fromHex("81"), challenge));
}

// The PKCS#1 v1.5 block of a SHA-256 digest for a 2048-bit key.
QByteArray pkcs1Block(const QByteArray &digest)
{
    const QByteArray info = kSha256DigestInfo + digest;
    // 256 - 3 - 51 leaves 202 0xff bytes between 00 01 and the 00 in front of the DigestInfo.
    return QByteArray::fromHex("0001") + QByteArray(256 - 3 - info.size(), char(0xff)) + QByteArray(1, '\0') + info;
}

// The signature inside a GENERAL AUTHENTICATE answer 7C { 82 signature }.
QByteArray signatureIn(const QByteArray &answer)
{
    // Starts after the 7C tag at index 0; the outer length is read only to step over it.
    int at = 1;
    auto length = [&answer](int *cursor) {
        int size = quint8(answer.at((*cursor)++));
        if (size == 0x81)
            size = quint8(answer.at((*cursor)++));
        else if (size == 0x82) {
            size = quint8(answer.at(*cursor)) << 8 | quint8(answer.at(*cursor + 1));
            *cursor += 2;
        }
        return size;
    };
    length(&at);
    // An answer without tag 82 gives an empty signature, which the verification then rejects.
    if (answer.at(at++) != char(0x82))
        return {};
    const int size = length(&at);
    return answer.mid(at, size);
}

}  // namespace

class TestVirtualPivCard : public QObject
{
    Q_OBJECT

private slots:
    // The whole class is skipped when pcscd cannot run here; otherwise the daemon starts, then the
    // virtual card, then the connection to the card's reader.
    void initTestCase()
    {
        const QString reason = PcscdFixture::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        m_pcscd = std::make_unique<PcscdFixture>();
        QString error;
        QVERIFY2(m_pcscd->start(true, &error), qPrintable(error));
        m_card = std::make_unique<VirtualPivCard>(*m_pcscd);
        QVERIFY(m_card->start());
        QVERIFY(m_reader.connect(m_card->readerName()));
    }

    // Torn down in the reverse order: the connection first, then the card, then the daemon.
    void cleanupTestCase()
    {
        m_reader.disconnect();
        m_card.reset();
        m_pcscd.reset();
    }

    // Each row starts on a reset card with three PIN tries; every step is "command -> answer",
    // the answer a pattern of hex digits where * stands for any.
    void statusWords_data()
    {
        QTest::addColumn<QStringList>("steps");
        const QString getDiscovery = QStringLiteral("00cb3fff035c017e00");
        QTest::newRow("select by the full, the truncated AID, without answer data")
            << QStringList{"00a404000ba00000030800001000010000 -> 61*9000", kSelect + " -> 61*9000",
                           "00a4040c05a000000308 -> 9000"};
        // A SELECT for another AID fails with 6a82 and leaves the application unselected, so GET
        // DATA still gets 6d00.
        QTest::newRow("nothing but SELECT before the application is selected")
            << QStringList{getDiscovery + " -> 6d00", "00a4040005a000000063 -> 6a82", getDiscovery + " -> 6d00",
                           "00a40000023f00 -> 6a86"};
        QTest::newRow("data objects")
            << QStringList{kSelect + " -> 61*9000", getDiscovery + " -> " + kDiscovery + "9000",
                           "00cb3fff055c035fc10c00 -> 5308c10100c20100fe009000",
                           "00cb3fff055c035fc10200 -> 53*3410*9000",
                           "00cb3fff055c035fc10900 -> 6a82", "00cb3ffe035c017e00 -> 6a86",
                           "00cb3fff035d017e00 -> 6a80", "00cb3fff065c045fc1050100 -> 6a80"};
        // 0020ff80 logs out. The right PIN has already restored the tries, so the status goes back
        // to 63c3 rather than 9000.
        QTest::newRow("a wrong PIN costs a try, the right one restores them")
            << QStringList{kSelect + " -> 61*9000", kStatus + " -> 63c3", kVerifyWrong + " -> 63c2",
                           kStatus + " -> 63c2", kVerifyRight + " -> 9000", kStatus + " -> 9000",
                           "0020ff80 -> 9000", kStatus + " -> 63c3"};
        QTest::newRow("three wrong PINs block it")
            << QStringList{kSelect + " -> 61*9000", kVerifyWrong + " -> 63c2", kVerifyWrong + " -> 63c1",
                           kVerifyWrong + " -> 63c0", kVerifyRight + " -> 6983", kStatus + " -> 6983"};
        // Bad padding, a wrong length, an unknown reference or a bad P1 are all refused before the
        // PIN is compared, so the status stays at 63c3.
        QTest::newRow("malformed PINs cost no try")
            << QStringList{kSelect + " -> 61*9000", "002000800831323334ffffffff -> 6a80",
                           "00200080083132ff3334353637 -> 6a80", "0020008003313233 -> 6700",
                           "0020000008313233343536ffff -> 6a88", "0020018008313233343536ffff -> 6a86",
                           "0020ff8008313233343536ffff -> 6700", kStatus + " -> 63c3"};
        const QString ecChallenge = QString::fromLatin1(authenticateTemplate(QByteArray(32, '\x11')).toHex());
        // The steps are: no PIN yet, then algorithm 07 on the 9A key, an unknown key 9D, outer tag
        // 7D instead of 7C, a template without the 82 element, and a 31-byte challenge where P-256
        // needs 32. Only the well-formed request after VERIFY succeeds.
        QTest::newRow("GENERAL AUTHENTICATE refusals")
            << QStringList{kSelect + " -> 61*9000", "0087119a26" + ecChallenge + "00 -> 6982",
                           kVerifyRight + " -> 9000",
                           "0087079a26" + ecChallenge + "00 -> 6a86", "0087119d26" + ecChallenge + "00 -> 6a88",
                           "0087119a267d" + ecChallenge.mid(2) + "00 -> 6a80",
                           "0087119a247c228120" + QString(64, '1') + "00 -> 6a80",
                           "0087119a257c238200811f" + QString(62, '1') + "00 -> 6a80",
                           "0087119a26" + ecChallenge + "00 -> 7c*9000"};
        // The unfinished chain makes the next command fail with 6883 and drops the chain, so the
        // same GET DATA then works. VERIFY takes no chaining.
        QTest::newRow("command chaining: interrupted, or refused where it does not apply")
            << QStringList{kSelect + " -> 61*9000", "1087119a10" + ecChallenge.left(32) + " -> 9000",
                           getDiscovery + " -> 6883", getDiscovery + " -> " + kDiscovery + "9000",
                           "10200080" + kVerifyRight.mid(8) + " -> 6884"};
        QTest::newRow("malformed commands")
            << QStringList{kSelect + " -> 61*9000", "00a404 -> 6700", "00cb3fff055c017e -> 6700",
                           "80cb3fff035c017e00 -> 6e00", "0ccb3fff035c017e00 -> 6882", "00ca3fff035c017e00 -> 6d00",
                           "00c0000000 -> 6985", "00c0010000 -> 6a86", "00cb3fff000000 -> 6a80"};
    }

    // Each step's expected hex is escaped, each * becomes [0-9a-f]*, and the pattern is anchored,
    // so the whole answer, data and SW, must match.
    void statusWords()
    {
        QFETCH(QStringList, steps);
        QVERIFY(resetCard());
        for (const QString &step : steps) {
            const QString command = step.section(QStringLiteral(" -> "), 0, 0);
            const QString expected = step.section(QStringLiteral(" -> "), 1);
            const QString answer = QString::fromLatin1(transmit(QByteArray::fromHex(command.toLatin1())).toHex());
            const QRegularExpression pattern(QRegularExpression::anchoredPattern(
                QRegularExpression::escape(expected).replace(QStringLiteral("\\*"), QStringLiteral("[0-9a-f]*"))));
            QVERIFY2(pattern.match(answer).hasMatch(),
                     qPrintable(QStringLiteral("%1 answered %2, expected %3").arg(command, answer, expected)));
        }
    }

    // Signatures OpenSSL verifies with the certificate of the slot; the 9C key wants the PIN
    // right before each use, the 9A key once per session.
    void signatures_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("extended");
        QTest::newRow("RSA 9C, a command chain, the answer through GET RESPONSE") << 0x9c << false;
        QTest::newRow("RSA 9C, one extended APDU") << 0x9c << true;
        QTest::newRow("P-256 9A") << 0x9a << false;
    }

    void signatures()
    {
        QFETCH(int, key);
        QFETCH(bool, extended);
        QVERIFY(resetCard());
        // Only the SW at the end is checked for SELECT, because its answer data is not fixed here.
        QCOMPARE(transmit(QByteArray::fromHex(kSelect.toLatin1())).right(2).toHex(), QByteArray("9000"));
        QCOMPARE(transmit(QByteArray::fromHex(kVerifyRight.toLatin1())).toHex(), QByteArray("9000"));
        // RSA gets the full PKCS#1 block (the card adds no padding), while P-256 gets the bare
        // 32-byte digest.
        const QByteArray digest = QCryptographicHash::hash("Sutartis Nr. 29", QCryptographicHash::Sha256);
        const bool rsa = key == 0x9c;
        // Two uses per key: 9A signs both times after one VERIFY, while 9C refuses the second with
        // 6982.
        for (int use = 0; use < 2; ++use) {
            const QByteArray answer = authenticate(key, rsa ? pkcs1Block(digest) : digest, extended);
            if (rsa && use == 1) {   // the PIN was spent on the first signature
                QCOMPARE(answer.toHex(), QByteArray("6982"));
                break;
            }
            QCOMPARE(answer.right(2).toHex(), QByteArray("9000"));
            // chopped removes the SW before the 7C template is parsed.
            const QByteArray signature = signatureIn(answer.chopped(2));
            const QByteArray certificate = rsa ? m_card->signatureCertificate() : m_card->authenticationCertificate();
            // RSA uses the raw-result form because the card returns the bare exponentiation of the
            // padded block.
            QVERIFY(testcerts::verifyDigestSignature(certificate, QStringLiteral("SHA-256"), digest, signature,
                                                     rsa ? testcerts::SignatureForm::Pkcs1OrRawEc
                                                         : testcerts::SignatureForm::EcdsaDer));
        }
    }

    // A certificate longer than one answer comes in parts: 61xx, then GET RESPONSE until 9000;
    // with an extended Le it comes whole.
    void responseChaining()
    {
        QVERIFY(resetCard());
        transmit(QByteArray::fromHex(kSelect.toLatin1()));
        QByteArray answer = transmit(QByteArray::fromHex("00cb3fff055c035fc10a00"));
        // Le 00 allows 256 data bytes, so the first part is 256 bytes plus 61xx: 258 in all.
        QCOMPARE(answer.size(), 258);
        QByteArray object = answer.left(256);
        int parts = 1;
        // Loops while SW1 is 61; SW2 becomes the next Le, and 00 there asks for 256 bytes.
        while (answer.size() >= 2 && quint8(answer.at(answer.size() - 2)) == 0x61) {
            answer = transmit(QByteArray::fromHex("00c00000") + answer.right(1));
            object += answer.chopped(2);
            ++parts;
        }
        QCOMPARE(answer.right(2).toHex(), QByteArray("9000"));
        QVERIFY(parts >= 2);
        QVERIFY(object.contains(m_card->signatureCertificate()));
        // With an extended Le of 0000 the whole object fits in one answer and must equal the parts
        // put together.
        const QByteArray whole = transmit(QByteArray::fromHex("00cb3fff0000055c035fc10a0000"));
        QCOMPARE(whole.chopped(2), object);
        QCOMPARE(whole.right(2).toHex(), QByteArray("9000"));
    }

    // Pulled out, the card is gone for PC/SC; put back, it has kept its retry counter and lost
    // its security status. A delay holds every answer back.
    void removalInsertionAndDelay()
    {
        QVERIFY(resetCard());
        transmit(QByteArray::fromHex(kSelect.toLatin1()));
        // Wrong PIN, right PIN (tries back to three), then wrong again: two tries are left when
        // the card is pulled.
        QCOMPARE(transmit(QByteArray::fromHex(kVerifyWrong.toLatin1())).toHex(), QByteArray("63c2"));
        QCOMPARE(transmit(QByteArray::fromHex(kVerifyRight.toLatin1())).toHex(), QByteArray("9000"));
        QCOMPARE(transmit(QByteArray::fromHex(kVerifyWrong.toLatin1())).toHex(), QByteArray("63c2"));

        QVERIFY(m_card->remove());
        LONG rv = SCARD_S_SUCCESS;
        transmit(QByteArray::fromHex(kSelect.toLatin1()), &rv);
        // Either code is accepted, depending on how pcscd reports the card going away.
        QVERIFY2(rv == LONG(SCARD_W_REMOVED_CARD) || rv == LONG(SCARD_E_NO_SMARTCARD),
                 qPrintable(QString::number(rv, 16)));
        QVERIFY(m_card->insert());
        // The old card handle is dead after removal, so the reader is connected again.
        QVERIFY(m_reader.connect(m_card->readerName()));
        transmit(QByteArray::fromHex(kSelect.toLatin1()));
        QCOMPARE(transmit(QByteArray::fromHex(kStatus.toLatin1())).toHex(), QByteArray("63c2"));
        QCOMPARE(m_card->triesLeft(), 2);

        QVERIFY(m_card->setDelay(200));
        QElapsedTimer timer;
        timer.start();
        const QByteArray slow = transmit(QByteArray::fromHex(kStatus.toLatin1()));
        const qint64 elapsed = timer.elapsed();
        // The delay is cleared before the checks, so a failed check does not slow the later tests.
        QVERIFY(m_card->setDelay(0));
        QCOMPARE(slow.toHex(), QByteArray("63c2"));
        // The answer must have taken at least the 200 ms delay.
        QVERIFY2(elapsed >= 200, qPrintable(QString::number(elapsed)));
    }

private:
    // A warm reset (the card forgets its security status and selection) and three PIN tries.
    bool resetCard() { return m_reader.reset() && m_card->setTriesLeft(3); }

    QByteArray transmit(const QByteArray &command, LONG *result = nullptr)
    {
        return m_reader.transmit(command, result);
    }

    // GENERAL AUTHENTICATE with the key: a chain of short APDUs with the answer fetched by GET
    // RESPONSE, or one extended APDU. The answer's SW is that of its last part.
    QByteArray authenticate(int key, const QByteArray &challenge, bool extended)
    {
        // Short form: the data goes out in 255-byte parts, with CLA 10 on every part but the last,
        // which also carries Le 00. The 266-byte RSA template, for example, goes as 255 plus 11
        // bytes.
        const QByteArray data = authenticateTemplate(challenge);
        const QByteArray header = QByteArray::fromHex("0087") + char(key == 0x9c ? 0x07 : 0x11) + char(key);
        if (extended) {
            const QByteArray lc = QByteArray(1, '\0') + char(data.size() >> 8) + char(data.size() & 0xff);
            return transmit(header + lc + data + QByteArray(2, '\0'));
        }
        QByteArray answer;
        for (int at = 0; at < data.size(); at += 255) {
            const QByteArray part = data.mid(at, 255);
            const bool last = at + 255 >= data.size();
            QByteArray command = header;
            if (!last)
                command[0] = 0x10;
            command += char(part.size()) + part;
            if (last)
                command += '\0';
            answer = transmit(command);
            // Every part but the last must answer 9000; anything else is handed back at once.
            if (!last && answer.toHex() != "9000")
                return answer;
        }
        QByteArray whole = answer.chopped(2);
        // The rest of the answer is fetched with GET RESPONSE until the SW is no longer 61xx.
        while (answer.size() >= 2 && quint8(answer.at(answer.size() - 2)) == 0x61) {
            answer = transmit(QByteArray::fromHex("00c00000") + answer.right(1));
            whole += answer.chopped(2);
        }
        // The data of all parts, then the SW of the last one.
        return whole + answer.right(2);
    }

    std::unique_ptr<PcscdFixture> m_pcscd;
    std::unique_ptr<VirtualPivCard> m_card;
    PcscCardConnection m_reader;
};

// Runs under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestVirtualPivCard)
#include "test_virtualpivcard.moc"
