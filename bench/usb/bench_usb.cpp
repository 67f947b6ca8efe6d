// bench_usb: USB/eID signing through orvane-sign-native-host against a SoftHSM2 token made in
// a temporary folder (RSA 2048, the fake PIN prompt answering at once).
//   direct_pkcs11_sign_ms          one direct PKCS#11 sign in this process (the reference)
//   host_sign_ms                   one "sign" through the host: process start, handshake,
//                                  PIN prompt, module load, login, sign
//   host_sign_vs_direct_ratio
//   page_sign_ms                   one orvaneUsbBridge.sign from a stand-in page in the real
//                                  browser engine: web channel, dispatcher, host, token (timed
//                                  by the page's clock, the program waiting in its event loop)
//   page_sign_vs_direct_ratio
//   batch_100_ms, single_100_ms    one "sign-batch" of 100 digests, and 100 "sign" calls
//   batch_100_vs_100_single_ratio
//   card_host_sign_ms              one "sign" through the host with a card: OpenSC (registered
//                                  for p11-kit), a real pcscd, vpcd and the virtual PIV card
//                                  (RSA 2048) in place of SoftHSM2
//   card_vs_softhsm_host_sign_ratio  card_host_sign_ms against host_sign_ms
// Medians of several runs. Nothing outside the temporary folder is touched: the host is pointed
// at the SoftHSM2 module directly, and LOCALAPPDATA, HOME and the XDG folders at the folder.
// The page figure needs port 8000 (the stand-in's) and runs the browser offscreen; the card
// figures need pcscd and vpcd (tests/support/pcscdfixture.h says where they run) and are
// reported as skipped where they cannot run.
#include "directpkcs11sign.h"
#include "pagesign.h"
#include "pcscdfixture.h"
#include "softhsmtoken.h"
#include "testcertificates.h"
#include "virtualpivcard.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

namespace {

const char kHost[] = ORVANE_BINARY_DIR "/app/orvane-sign-native-host";
const char kFakePrompt[] = ORVANE_BINARY_DIR "/tests/support/fake-pin-prompt";

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

QByteArray frame(const QByteArray &body)
{
    QByteArray header(4, '\0');
    qToLittleEndian<quint32>(quint32(body.size()), header.data());
    return header + body;
}

// Whole frames at the start of a stream.
QList<QByteArray> framesIn(const QByteArray &stream)
{
    QList<QByteArray> frames;
    qsizetype at = 0;
    while (stream.size() - at >= 4) {
        const quint32 length = qFromLittleEndian<quint32>(stream.constData() + at);
        if (stream.size() - at - 4 < qsizetype(length))
            break;
        frames.append(stream.mid(at + 4, length));
        at += 4 + qsizetype(length);
    }
    return frames;
}

// Milliseconds for one host run of the command; negative when it failed. `signature`, when
// given, receives the response's signature.
double hostCommandMs(const QProcessEnvironment &environment, const QString &command, const QJsonObject &arguments,
                     QByteArray *signature = nullptr)
{
    const QJsonObject request{{"arguments", arguments}, {"command", command}};
    QElapsedTimer timer;
    timer.start();
    QProcess host;
    host.setProcessEnvironment(environment);
    host.start(kHost, QStringList());
    host.write(frame(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    // As the app does, the input stays open until the answer is in (handshake and response).
    QByteArray output;
    QDeadlineTimer answerDue(120000);
    while (framesIn(output).size() < 2 && host.state() != QProcess::NotRunning && !answerDue.hasExpired()) {
        host.waitForReadyRead(100);
        output += host.readAllStandardOutput();
    }
    host.closeWriteChannel();
    if (!host.waitForFinished(120000))
        return -1;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    output += host.readAllStandardOutput();
    if (output.contains("\"error\"")) {
        std::fprintf(stderr, "bench_usb: %s\n", output.mid(output.indexOf("{\"error\"")).constData());
        return -1;
    }
    const QList<QByteArray> frames = framesIn(output);
    if (signature && frames.size() >= 2) {
        const QString text = QJsonDocument::fromJson(frames.at(1)).object().value("signature").toString();
        *signature = QByteArray::fromBase64(text.toLatin1());
    }
    return ms;
}

// Milliseconds of each of `rounds` "sign" runs of the host with the virtual PIV card behind
// pcscd and OpenSC, each signature checked against the card's certificate; empty with `skipped`
// set when the card stack cannot run here.
QList<double> cardHostSignMs(int rounds, const QString &folder, QProcessEnvironment environment,
                             const QByteArray &digest, const QJsonObject &arguments, QString *skipped)
{
    *skipped = PcscdFixture::unavailableReason();
    if (!skipped->isEmpty())
        return {};
    PcscdFixture pcscd;
    VirtualPivCard card(pcscd);
    QString error;
    if (!VirtualPivCard::useOpenScOnly(folder) || !pcscd.start(true, &error) || !card.start()) {
        *skipped = error.isEmpty() ? QStringLiteral("the virtual PIV card did not start") : error;
        return {};
    }
    environment.remove("ORVANE_SIGN_PKCS11_MODULE");
    for (const char *name : {"PCSCLITE_CSOCK_NAME", "SOFTHSM2_CONF", "OPENSC_CONF"})
        environment.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
    environment.insert("ORVANE_FAKE_PROMPT_ANSWER", QStringLiteral("pin:") + VirtualPivCard::kPin);
    QList<double> runs;
    for (int i = 0; i < rounds; ++i) {
        QByteArray signature;
        const double ms = hostCommandMs(environment, "sign", arguments, &signature);
        if (ms < 0 || !testcerts::verifyDigestSignature(card.signatureCertificate(), "SHA-256", digest, signature)) {
            std::fprintf(stderr, "bench_usb: the sign through the card failed\n");
            return {};
        }
        runs.append(ms);
    }
    return runs;
}

}  // namespace

// The app side of the page figure keeps its state in the temporary folder, and the browser runs
// offscreen without a sandbox (as root it would refuse to start) or a GPU.
void isolateTheApp(const QTemporaryDir &dir)
{
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(name, dir.filePath(QString::fromLatin1(name)).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
}

int main(int argc, char *argv[])
{
    QTemporaryDir dir;
    isolateTheApp(dir);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    const QString conf = softhsm::writeConfig(dir.path());
    qputenv("SOFTHSM2_CONF", conf.toUtf8());
    if (conf.isEmpty()
        || !softhsm::run("softhsm2-util", {"--init-token", "--free", "--label", "bench", "--pin", softhsm::kUserPin,
                                            "--so-pin", softhsm::kSoPin})) {
        std::fprintf(stderr, "bench_usb: could not make the SoftHSM2 token\n");
        return 1;
    }
    testcerts::TestKey key(testcerts::KeyType::Rsa);
    testcerts::CertificateSpec spec;
    spec.commonName = QStringLiteral("Bench Signer");
    spec.keyUsage = QStringLiteral("critical,nonRepudiation");
    const QByteArray certificate = testcerts::makeCertificate(key, spec);
    // The public key shows the private key before login, as a card does.
    if (!softhsm::importObject(dir.path(), key.privateKeyPkcs8Der(), "privkey", "\x01", "bench")
        || !softhsm::importObject(dir.path(), key.publicKeyDer(), "pubkey", "\x01", "bench")
        || !softhsm::importObject(dir.path(), certificate, "cert", "\x01", "bench")) {
        std::fprintf(stderr, "bench_usb: could not import the key\n");
        return 1;
    }

    const QByteArray digest = QCryptographicHash::hash("bench_usb digest", QCryptographicHash::Sha256);
    QList<double> direct;
    for (int i = 0; i < 15; ++i) {
        QByteArray signature;
        const double ms = usbbench::directPkcs11SignMs(softhsm::kModule, softhsm::kUserPin, digest, &signature);
        if (ms < 0 || !testcerts::verifyDigestSignature(certificate, "SHA-256", digest, signature)) {
            std::fprintf(stderr, "bench_usb: the direct sign failed\n");
            return 1;
        }
        direct.append(ms);
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORVANE_SIGN_PKCS11_MODULE", softhsm::kModule);
    environment.insert("ORVANE_SIGN_PIN_PROMPT", kFakePrompt);
    environment.insert("ORVANE_FAKE_PROMPT_ANSWER", QStringLiteral("pin:") + softhsm::kUserPin);
    environment.insert("LOCALAPPDATA", dir.filePath("localappdata"));
    const QJsonObject signArguments{{"origin", "https://portal.orvane.example"}, {"digest", QString(digest.toBase64())}};
    QList<double> host;
    for (int i = 0; i < 9; ++i)
        host.append(hostCommandMs(environment, "sign", signArguments));

    QJsonArray digests;
    for (int i = 0; i < 100; ++i)
        digests.append(QString(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toBase64()));
    QList<double> batch;
    for (int i = 0; i < 3; ++i)
        batch.append(hostCommandMs(environment, "sign-batch", {{"origin", "https://portal.orvane.example"}, {"digests", digests}}));
    QElapsedTimer singles;
    singles.start();
    for (int i = 0; i < 100; ++i) {
        if (hostCommandMs(environment, "sign", signArguments) < 0)
            return 1;
    }
    const double single100 = double(singles.nsecsElapsed()) / 1e6;
    if (std::any_of(host.begin(), host.end(), [](double v) { return v < 0; })
        || std::any_of(batch.begin(), batch.end(), [](double v) { return v < 0; }))
        return 1;

    std::printf("direct_pkcs11_sign_ms: %.2f\n", median(direct));
    std::printf("host_sign_ms: %.2f\n", median(host));
    std::printf("host_sign_vs_direct_ratio: %.2f\n", median(host) / median(direct));
    // The app's side reads the same token and prompt from its own environment.
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("ORVANE_")) || name == QLatin1String("LOCALAPPDATA") || name == QLatin1String("SOFTHSM2_CONF"))
            qputenv(name.toLatin1().constData(), environment.value(name).toUtf8());
    }
    const QList<double> page = usbbench::pageSignMs(9, digest);
    if (page.isEmpty())
        return 1;
    std::printf("page_sign_ms: %.2f\n", median(page));
    std::printf("page_sign_vs_direct_ratio: %.2f\n", median(page) / median(direct));
    std::printf("batch_100_ms: %.2f\n", median(batch));
    std::printf("single_100_ms: %.2f\n", single100);
    std::printf("batch_100_vs_100_single_ratio: %.3f\n", median(batch) / single100);

    QString skipped;
    const QList<double> card = cardHostSignMs(9, dir.filePath("card"), environment, digest, signArguments, &skipped);
    if (!skipped.isEmpty()) {
        std::printf("card_host_sign_ms: skipped (%s)\n", qPrintable(skipped));
        return 0;
    }
    if (card.isEmpty())
        return 1;
    std::printf("card_host_sign_ms: %.2f\n", median(card));
    std::printf("card_vs_softhsm_host_sign_ratio: %.2f\n", median(card) / median(host));
    return 0;
}
