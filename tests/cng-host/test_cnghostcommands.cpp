// The CNG host's command line, stdio loop and listing rules, over a key store double.
#include "certificatedetails.h"
#include "certificatelisting.h"
#include "commandline.h"
#include "envelope.h"
#include "frame.h"
#include "hostjson.h"
#include "stdioloop.h"
#include "testcertificates.h"

#include <QProcess>
#include <QTemporaryFile>
#include <QtTest>

#include <unistd.h>

using namespace orvane::cnghost;
using orvane::pkcs11::CertificateDetails;
using testcerts::CertificateSpec;
using testcerts::KeyType;
using testcerts::TestKey;

#include "frametesting.h"

namespace {

// JSON text written with single quotes for readability: each ' becomes a double quote.
QByteArray json(const char *text)
{
    // For example, {'ok':true} becomes {"ok":true}; a literal single quote therefore cannot appear
    // in the result.
    return QByteArray(text).replace('\'', '"');
}

Bytes bytesOf(const QByteArray &data)
{
    // Copies the raw bytes, so data with embedded NULs keeps its full length.
    return Bytes(data.begin(), data.end());
}

// Hands back whatever listing a test puts in, and records every sign request before answering with
// one fixed success: the request's thumbprint and hash, key algorithm RSA and a signature of the
// two bytes 01 ab.
class FakeKeyStore : public KeyStore {
public:
    StoreListing listing;
    std::vector<SignRequest> requests;

    StoreListing certificatesWithKeys() override { return listing; }
    SignResult signDigest(const SignRequest &request) override
    {
        requests.push_back(request);
        SignResult result;
        result.ok = true;
        result.certificateThumbprintHex = request.certificateThumbprintHex;
        result.hashFunction = request.hashFunction;
        result.keyAlgorithm = "RSA";
        result.signature = {0x01, 0xab};
        return result;
    }
};

// Wraps DER bytes as a store entry; the default provider and container contain no smart-card
// words, so such entries are not smart-card-like.
StoredCertificate stored(const QByteArray &der, const char *provider = "SoftHSM project SoftHSM v2",
                         const char *container = "token-a/key")
{
    StoredCertificate certificate;
    certificate.der = bytesOf(der);
    certificate.providerName = provider;
    certificate.containerName = container;
    return certificate;
}

using frametest::contentsOf;
using frametest::descriptorHolding;
using frametest::frame;
using frametest::framesIn;

// 64 hex characters decode to 32 bytes, the digest length that goes with SHA-256.
const QByteArray kDigest32Hex = QByteArray(64, 'a');
// The fake store's answer in JSON for thumbprint AB and SHA-256, where the signature 01 ab becomes
// signatureHex '01ab'.
const QByteArray kSignOkJson = json("{'ok':true,'certificateThumbprintHex':'AB','hashFunction':'SHA-256',"
                                    "'keyAlgorithm':'RSA','signatureHex':'01ab','errorCode':'','errorMessage':''}");

}  // namespace

class TestCngHostCommands : public QObject {
    Q_OBJECT

private:
    // Certificates are signed with the EC key unless rsa is set, so key-algorithm checks can tell
    // the two apart.
    TestKey m_rsa{KeyType::Rsa};
    TestKey m_ec{KeyType::Ec};

    QByteArray certificate(const CertificateSpec &spec, bool rsa = false)
    {
        return testcerts::makeCertificate(rsa ? m_rsa : m_ec, spec);
    }

private slots:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("storeOpens");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("exitCode");

        const QByteArray ready = json("{'component':'orvane-cng-host','version':'0.1.0-s39','signingDomain':true,"
                                      "'status':'ready','note':'Host process handles Windows CurrentUser MY "
                                      "smart-card/CNG certificate enumeration and signing.'}\n");
        const QByteArray invalidHex =
            json("{'ok':false,'errorCode':'cng.invalid_data_hex','errorMessage':'data hex is invalid'}\n");
        const QByteArray emptyList = json("{'ok':true,'errorCode':'','errorMessage':'','certificates':[]}\n");

        // Arguments the host does not know are ignored, and with no command left it prints the
        // readiness line and exits with 0.
        QTest::newRow("no arguments") << QStringList() << true << ready << 0;
        QTest::newRow("only unknown arguments") << QStringList{"--foo", "bar", "-stdio"} << true << ready << 0;
        // In this row and the next the command named first decides, and a later --stdio does not
        // start the loop.
        QTest::newRow("version") << QStringList{"--bogus", "--version", "--stdio"} << true << QByteArray("0.1.0-s39\n") << 0;
        QTest::newRow("stdio after list-certificates") << QStringList{"--list-certificates", "--stdio"} << true << emptyList << 0;
        // A store that does not open gives exit code 2 and an error message taken from the store's
        // errorText.
        QTest::newRow("store cannot be opened")
            << QStringList{"--list-certificates"} << false
            << json("{'ok':false,'errorCode':'cng.open_my_store_failed','errorMessage':'0x5','certificates':[]}\n") << 2;
        // A digest with a non-hex character and data of odd length both give the same invalid-hex
        // answer.
        QTest::newRow("sign-once, non-hex digest") << QStringList{"--sign-once", "--digest-hex", "0g"} << true << invalidHex << 2;
        QTest::newRow("sign-once, odd-length data") << QStringList{"--sign-once", "--data-hex", "abc"} << true << invalidHex << 2;
        QTest::newRow("sign-once, no thumbprint")
            << QStringList{"--sign-once", "--digest-hex", kDigest32Hex} << true
            << json("{'ok':false,'certificateThumbprintHex':'','hashFunction':'','keyAlgorithm':'','signatureHex':'',"
                    "'errorCode':'cng.certificate_thumbprint_missing','errorMessage':'certificateThumbprintHex is required'}\n")
            << 2;
        // With a thumbprint but no digest, the empty digest fails the length check for the default
        // SHA-256 rather than being reported as missing.
        QTest::newRow("sign-once, missing digest")
            << QStringList{"--sign-once", "--thumbprint-hex", "AB"} << true
            << json("{'ok':false,'certificateThumbprintHex':'','hashFunction':'','keyAlgorithm':'','signatureHex':'',"
                    "'errorCode':'cng.digest_length_mismatch','errorMessage':'Digest length does not match hashFunction'}\n")
            << 2;
        // Hash names are matched case-sensitively, so sha-256 is refused.
        QTest::newRow("sign-once, lower-case hash name")
            << QStringList{"--sign-once", "--thumbprint-hex", "AB", "--hash-function", "sha-256", "--digest-hex", kDigest32Hex}
            << true
            << json("{'ok':false,'certificateThumbprintHex':'','hashFunction':'','keyAlgorithm':'','signatureHex':'',"
                    "'errorCode':'cng.unsupported_hash','errorMessage':'hashFunction must be SHA-256, SHA-384, or SHA-512'}\n")
            << 2;
        QTest::newRow("sign-once, signed") << QStringList{"--sign-once", "--thumbprint-hex", "AB", "--digest-hex", kDigest32Hex}
                                           << true << kSignOkJson + '\n' << 0;
        // The later --certificate-thumbprint-hex replaces CD with AB, --data-hex stands in for the
        // digest, and --hash-function with no value after it is dropped, so SHA-256 still applies.
        QTest::newRow("sign-once, later option wins, trailing option ignored")
            << QStringList{"--sign-once", "--thumbprint-hex", "CD", "--certificate-thumbprint-hex", "AB",
                           "--data-hex", kDigest32Hex, "--hash-function"}
            << true << kSignOkJson + '\n' << 0;
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, storeOpens);
        FakeKeyStore store;
        // errorText only reaches the output when opened is false.
        store.listing.opened = storeOpens;
        store.listing.errorText = "0x5";
        std::vector<std::string> args;
        for (const QString &argument : arguments)
            args.push_back(argument.toStdString());

        QTemporaryFile file;
        const int fd = descriptorHolding(file, QByteArray());
        // fclose closes only the duplicate, so fd stays open for contentsOf to read what was
        // written.
        FILE *out = ::fdopen(::dup(fd), "w+b");
        const int exitCode = runCommandLine(args, store, out, -1, -1);
        std::fclose(out);
        QTEST(contentsOf(fd), "expected");
        ::close(fd);
        QTEST(exitCode, "exitCode");
    }

    void programPrintsFixedLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("readiness probe") << QStringList{"--unknown"}
                                         << json("{'component':'orvane-cng-host','version':'0.1.0-s39','signingDomain':true,"
                                                 "'status':'ready','note':'Host process handles Windows CurrentUser MY "
                                                 "smart-card/CNG certificate enumeration and signing.'}\n");
        QTest::newRow("version") << QStringList{"--version"} << QByteArray("0.1.0-s39\n");
    }

    void programPrintsFixedLines()
    {
        QFETCH(QStringList, arguments);
        QProcess host;
        // Runs the built host as a separate process, so the fixed lines are checked on the real
        // program's stdout as well.
        host.start(QStringLiteral(ORVANE_BINARY_DIR "/cng-host/orvane-cng-host"), arguments);
        QVERIFY(host.waitForFinished(10000));
        QCOMPARE(host.exitCode(), 0);
        QTEST(host.readAllStandardOutput(), "expected");
    }

    void stdioLoop_data()
    {
        QTest::addColumn<QList<QByteArray>>("requests");
        QTest::addColumn<QList<QByteArray>>("answers");

        // The response carries the request's id as correlationId and always uses its own id,
        // cng-host-response.
        const QByteArray list = json("{'schemaVersion':'0.1.0','kind':'request','id':'req-7','type':'cng.list-certificates','payload':{}}");
        const QByteArray listAnswer =
            json("{'schemaVersion':'0.1.0','kind':'response','id':'cng-host-response','correlationId':'req-7',"
                 "'type':'cng.list-certificates','source':'cng-host','payload':{'ok':true,'errorCode':'','errorMessage':'',"
                 "'certificates':[]}}");
        // The correlation text is inserted as it stands, so callers pass either null or an id that
        // is already quoted.
        auto error = [](const char *correlation, const char *code, const char *message) {
            return json("{'schemaVersion':'0.1.0','kind':'error','id':'cng-host-error','correlationId':") + correlation
                + json(",'type':'error','source':'cng-host','payload':{'code':'") + code + json("','message':'") + message
                + json("','retryable':false}}");
        };
        auto sign = [](const char *payload) {
            return json("{'schemaVersion':'0.1.0','kind':'request','id':'s1','type':'cng.sign','payload':") + json(payload) + '}';
        };
        const QByteArray signAnswer =
            json("{'schemaVersion':'0.1.0','kind':'response','id':'cng-host-response','correlationId':'s1','type':'cng.sign',"
                 "'source':'cng-host','payload':")
            + kSignOkJson + '}';

        // The first envelope has no id or payload; the loop answers it with a parse error and then
        // goes on to answer the second request.
        QTest::newRow("malformed envelope, then a request")
            << QList<QByteArray>{json("{'schemaVersion':'0.1.0','kind':'request','type':'cng.list-certificates'}"), list}
            << QList<QByteArray>{error("null", "ipc.parse_failed", "Malformed IPC envelope"), listAnswer};
        // The length is given explicitly because the bytes start with a NUL.
        QTest::newRow("not json at all") << QList<QByteArray>{QByteArray("\x00\x01garbage", 9)}
                                         << QList<QByteArray>{error("null", "ipc.parse_failed", "Malformed IPC envelope")};
        QTest::newRow("unsupported command")
            << QList<QByteArray>{json("{'schemaVersion':'0.1.0','kind':'request','id':'u1','type':'cng.delete','payload':{}}")}
            << QList<QByteArray>{error("\"u1\"", "cng.unsupported_command", "Unsupported CNG host command")};
        QTest::newRow("odd-length digestHex")
            << QList<QByteArray>{sign("{'certificateThumbprintHex':'AB','digestHex':'abc'}")}
            << QList<QByteArray>{error("\"s1\"", "cng.invalid_data_hex", "dataHex/digestHex must be even-length hexadecimal")};
        QTest::newRow("non-hex dataHex")
            << QList<QByteArray>{sign("{'certificateThumbprintHex':'AB','dataHex':'zz'}")}
            << QList<QByteArray>{error("\"s1\"", "cng.invalid_data_hex", "dataHex/digestHex must be even-length hexadecimal")};
        QTest::newRow("no signing input")
            << QList<QByteArray>{sign("{'certificateThumbprintHex':'AB','hashFunction':'SHA-256'}")}
            << QList<QByteArray>{error("\"s1\"", "cng.signing_input_missing", "cng.sign requires dataHex or digestHex")};
        // When dataHex is present it is used and the malformed digestHex is never checked.
        QTest::newRow("dataHex wins over a bad digestHex")
            << QList<QByteArray>{sign(QByteArray("{'certificateThumbprintHex':'AB','digestHex':'0','dataHex':'" + kDigest32Hex + "'}").constData())}
            << QList<QByteArray>{signAnswer};
        QTest::newRow("missing hashFunction means SHA-256")
            << QList<QByteArray>{sign(QByteArray("{'certificateThumbprintHex':'AB','digestHex':'" + kDigest32Hex + "'}").constData())}
            << QList<QByteArray>{signAnswer};
        // A length mismatch comes back as a normal response with ok false, not as an error
        // envelope like the hex errors above.
        QTest::newRow("32-byte digest with SHA-384 is a response")
            << QList<QByteArray>{sign(QByteArray("{'certificateThumbprintHex':'AB','hashFunction':'SHA-384','digestHex':'" + kDigest32Hex + "'}").constData())}
            << QList<QByteArray>{json("{'schemaVersion':'0.1.0','kind':'response','id':'cng-host-response','correlationId':'s1',"
                                      "'type':'cng.sign','source':'cng-host','payload':{'ok':false,'certificateThumbprintHex':'',"
                                      "'hashFunction':'','keyAlgorithm':'','signatureHex':'','errorCode':'cng.digest_length_mismatch',"
                                      "'errorMessage':'Digest length does not match hashFunction'}}")};
        // The expected answer correlates to "type", the quoted text that follows the numeric id in
        // the request.
        QTest::newRow("number-valued id answers to the next quoted text")
            << QList<QByteArray>{json("{'schemaVersion':'0.1.0','kind':'request','id':7,'type':'cng.nothing'}")}
            << QList<QByteArray>{error("\"type\"", "cng.unsupported_command", "Unsupported CNG host command")};
    }

    void stdioLoop()
    {
        QFETCH(QList<QByteArray>, requests);
        QByteArray input;
        for (const QByteArray &request : requests)
            input += frame(request);
        FakeKeyStore store;
        store.listing.opened = true;

        QTemporaryFile inFile;
        QTemporaryFile outFile;
        const int inFd = descriptorHolding(inFile, input);
        const int outFd = descriptorHolding(outFile, QByteArray());
        runStdioLoop(store, inFd, outFd);
        const QByteArray output = contentsOf(outFd);
        ::close(inFd);
        ::close(outFd);
        QTEST(framesIn(output), "answers");
        // Whether the 32 bytes arrive as dataHex or digestHex, the store receives them unchanged
        // as the digest.
        for (const SignRequest &request : store.requests)
            QCOMPARE(request.digest, bytesOf(QByteArray::fromHex(kDigest32Hex)));
    }

    void loopEndsAtAFrameItRefuses_data()
    {
        QTest::addColumn<QByteArray>("badFrame");
        // A zero length is refused.
        QTest::newRow("length 0") << QByteArray(4, '\0');
        QTest::newRow("length 16777217") << QByteArray("\x01\x00\x00\x01", 4);
        // The header claims 4096 bytes but only two follow before the input ends.
        QTest::newRow("short body") << QByteArray("\x00\x10\x00\x00{}", 6);   // 4096 claimed, fewer follow
    }

    void loopEndsAtAFrameItRefuses()
    {
        QFETCH(QByteArray, badFrame);
        const QByteArray request = json("{'schemaVersion':'0.1.0','kind':'request','id':'x','type':'cng.x'}");
        FakeKeyStore store;
        QTemporaryFile inFile;
        QTemporaryFile outFile;
        // A good request on each side of the bad frame shows whether the loop reads past it.
        const int inFd = descriptorHolding(inFile, frame(request) + badFrame + frame(request));
        const int outFd = descriptorHolding(outFile, QByteArray());
        runStdioLoop(store, inFd, outFd);
        // Only the first request is answered: the loop stops at the bad frame and never reads the
        // third.
        QCOMPARE(framesIn(contentsOf(outFd)).size(), 1);
        ::close(inFd);
        ::close(outFd);
    }

    void listingFiltersAndOrder()
    {
        // Validity offsets in the specs are in seconds from now.
        const qint64 day = 24 * 3600;
        FakeKeyStore store;
        store.listing.opened = true;
        auto add = [&](const CertificateSpec &spec, const char *provider = "SoftHSM project SoftHSM v2",
                       const char *container = "soft/key", bool rsa = false) {
            store.listing.certificates.push_back(stored(certificate(spec, rsa), provider, container));
        };
        // The RSA entry, with a critical digitalSignature usage, shows that the critical flag does
        // not exclude a certificate.
        add({"Bravo", {}, QString("critical,digitalSignature")}, "SoftHSM", "soft/b", true);
        // Expired, not-yet-valid, keyEncipherment-only and keyAgreement-only certificates are all
        // dropped; entries with no key usage or with nonRepudiation are kept.
        add({"Expired", {}, QString("digitalSignature"), -10 * day, -day});
        add({"Not Yet", {}, QString("digitalSignature"), day, 10 * day});
        add({"Encipher Only", {}, QString("keyEncipherment")});
        add({"Key Agreement", {}, QString("keyAgreement")});
        add({"Alpha Long", {}, std::nullopt});
        add({"Alpha", {}, QString("nonRepudiation")});
        add({"Zulu Card", {}, QString("digitalSignature")}, "SafeNet Authentication Service", "eToken/k");
        // An empty common name leads to the organisation being used as the subject.
        add({"", "Org Only", QString("digitalSignature,keyCertSign")});
        // "USB" in the container makes this entry smart-card-like, and the provider makes the one
        // above smart-card-like too.
        add({"Yankee Card", {}, QString("digitalSignature")}, "OpenSC", "my USB stick/k");
        add({"Alpha", {}, std::nullopt}, "SoftHSM", "second alpha");

        // The current time is passed in, so the validity filter is judged against the same clock
        // the specs were built from.
        const ListResult result = listCertificates(store, std::time(nullptr));
        QVERIFY(result.ok);
        QStringList order;
        QStringList containers;
        for (const CertificateRecord &record : result.certificates) {
            order << QString::fromStdString(record.subject);
            containers << QString::fromStdString(record.containerName);
        }
        // Smart-card-like entries come first and the rest follow in ascending subject order, so
        // Yankee Card precedes Zulu Card and Alpha precedes Alpha Long.
        QCOMPARE(order, (QStringList{"Yankee Card", "Zulu Card", "Alpha", "Alpha", "Alpha Long", "Bravo", "Org Only"}));
        QCOMPARE(containers.mid(2, 2), (QStringList{"soft/key", "second alpha"}));   // equal keys keep store order

        const CertificateRecord &bravo = result.certificates[5];
        QCOMPARE(bravo.keyAlgorithm, std::string("RSA"));
        QCOMPARE(result.certificates[0].keyAlgorithm, std::string("EC"));
        // Each record reports this fixed keySpec value, and listJsonExactBytes expects the same
        // number in the JSON.
        QCOMPARE(bravo.keySpec, 4294967295u);
        // The thumbprint is the SHA-256 of the DER, written as lower-case hex.
        QCOMPARE(QByteArray::fromStdString(bravo.thumbprintHex),
                 testcerts::sha256(QByteArray(reinterpret_cast<const char *>(bravo.der.data()), int(bravo.der.size()))).toHex());
        QVERIFY(result.certificates[0].smartcardLike && result.certificates[1].smartcardLike);
        QVERIFY(!bravo.smartcardLike);
    }

    void listJsonExactBytes()
    {
        FakeKeyStore store;
        store.listing.opened = true;
        // A tab and double quotes in the subject check how listJson escapes them; the issuer
        // carries the same name.
        const QByteArray der = certificate({"Tab\tand \"quote\"", {}, QString("digitalSignature")});
        store.listing.certificates.push_back(stored(der, "Gemalto \xc4\x97", "tok/k"));
        const ListResult result = listCertificates(store, std::time(nullptr));
        // The tab comes out as \t and each quote as \", while the provider's UTF-8 bytes are
        // written as they are.
        const QByteArray expected = json("{'ok':true,'errorCode':'','errorMessage':'','certificates':[{'thumbprintHex':'")
            + testcerts::sha256(der).toHex()
            + json("','subject':'Tab\\tand \\'quote\\'','issuer':'Tab\\tand \\'quote\\'','providerName':'Gemalto \xc4\x97',"
                   "'containerName':'tok/k','keyAlgorithm':'EC','keySpec':4294967295,'smartcardLike':true,'derHex':'")
            + der.toHex() + json("'}]}");
        QCOMPARE(QByteArray::fromStdString(listJson(result)), expected);
    }

    void simpleDisplayName_data()
    {
        QTest::addColumn<QStringList>("subjectEntries");
        QTest::addColumn<QString>("altNameEmail");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("issuer");

        // The display name is taken from the first one found of CN, OU, O, emailAddress, the
        // subject's alternative-name email and finally the first attribute; in most rows the
        // issuer carries the same name.
        QTest::newRow("CN first") << QStringList{"C=LT", "O=Org", "OU=Unit", "CN=Common Name", "emailAddress=a@mail.example"}
                                  << "" << "Common Name" << "Common Name";
        QTest::newRow("OU before O") << QStringList{"O=Org Inc", "OU=Unit Only"} << "" << "Unit Only" << "Unit Only";
        QTest::newRow("OU only") << QStringList{"C=LT", "OU=Unit Only"} << "" << "Unit Only" << "Unit Only";
        QTest::newRow("O only") << QStringList{"C=LT", "O=Org Only"} << "" << "Org Only" << "Org Only";
        QTest::newRow("emailAddress before the first attribute")
            << QStringList{"C=LT", "emailAddress=signer@mail.example"} << "" << "signer@mail.example"
            << "signer@mail.example";
        QTest::newRow("emailAddress before the alternative name")
            << QStringList{"C=LT", "emailAddress=signer@mail.example"} << "alt@mail.example" << "signer@mail.example"
            << "signer@mail.example";
        // The issuer's name falls back on the issuer's alternative name, which this certificate lacks.
        QTest::newRow("rfc822Name of the subject's alternative name")
            << QStringList{"C=LT", "L=Vilnius"} << "alt@mail.example" << "alt@mail.example" << "LT";
        // With none of the named attributes, the value of the first entry (C=LT) is used.
        QTest::newRow("first attribute") << QStringList{"C=LT", "L=Vilnius"} << "" << "LT" << "LT";
    }

    void simpleDisplayName()
    {
        QFETCH(QStringList, subjectEntries);
        QFETCH(QString, altNameEmail);
        CertificateSpec spec;
        spec.subjectEntries = subjectEntries;
        spec.altNameEmail = altNameEmail;
        // fromDer gives nothing for DER it cannot parse, which the QVERIFY below would catch.
        const std::optional<CertificateDetails> details = CertificateDetails::fromDer(bytesOf(certificate(spec)));
        QVERIFY(details);
        QTEST(QString::fromStdString(details->subject), "subject");
        QTEST(QString::fromStdString(details->issuer), "issuer");
    }

    void smartcardHeuristic_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("container");
        QTest::addColumn<bool>("smartcard");
        // Provider and container are searched for smart-card words with ASCII case folding.
        QTest::newRow("SafeNet in mixed case") << "SaFeNeT Key Storage Provider" << "c" << true;
        QTest::newRow("usb in the container") << "SoftHSM" << "my-USB-key" << true;
        QTest::newRow("smart card words") << "Microsoft Smart Card Key Storage Provider" << "" << true;
        // Provider and container are joined with a space before the search, so "smart card" can be
        // split across the two.
        QTest::newRow("words split by the joining space") << "smart" << "card" << true;
        QTest::newRow("software key") << "SoftHSM project SoftHSM v2" << "orvane-test/alpha" << false;
        // The first letter is non-ASCII and is not folded, so the text does not match usb.
        QTest::newRow("non-ASCII upper case is not folded") << "\xc3\x9cSB" << "" << false;
    }

    void smartcardHeuristic()
    {
        QFETCH(QString, provider);
        QFETCH(QString, container);
        QTEST(isSmartcardLike(provider.toStdString(), container.toStdString()), "smartcard");
    }
};

QTEST_GUILESS_MAIN(TestCngHostCommands)
#include "test_cnghostcommands.moc"
