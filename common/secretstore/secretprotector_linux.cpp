/*
 * Encrypts secrets with AES-256-GCM into blobs laid out as four magic bytes, one keeper byte, a
 * 12-byte nonce, the ciphertext and a 16-byte tag. protect() picks the keeper on each call: the
 * Secret Service when a one-time probe says it answers, else the key file, falling back to the
 * file if the service cannot keep a key. unprotectInto() reads the keeper byte, asks only that
 * keeper and never creates a key. The service state is shared by the whole process; it moves from
 * Unknown to Answers or Failed and can drop to Failed later.
 */
#include "secretprotector.h"

#include "privatefiles.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QDBusMessage>
#include <QEventLoop>
#include <QMutex>
#include <QStandardPaths>
#include <QTimer>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kMagic[4] = {'O', 'S', 'P', '1'};
constexpr char kKeeperSecretService = 'S';
constexpr char kKeeperKeyFile = 'F';
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// Example: 4 + 1 + 12 = 17 header bytes, so a 6-byte secret makes a 17 + 6 + 16 = 39-byte blob.
constexpr int kHeaderSize = 4 + 1 + kNonceSize;

const char *const kKeychainService = "Orvane Sign";
const char *const kKeychainKey = "device-secret-key";

QString keyDirectory()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Falls back to ~/.local/share when Qt gives no writable location.
    if (base.trimmed().isEmpty())
        base = QDir::homePath() + QLatin1String("/.local/share");
    return base + QLatin1String("/orvane-sign-keys");
}

// Loops because read may return fewer bytes than asked; a zero read (end of file) or any error
// other than EINTR gives false.
bool readExact(int fd, char *buffer, int size)
{
    int done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

QByteArray readKeyFile(const QString &path)
{
    // O_NOFOLLOW refuses a symlink at the key path; the owner, type and exact size are then
    // checked on the opened descriptor, not on the name.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray key(kKeySize, '\0');
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid()
        && info.st_size == kKeySize;
    if (ok && (info.st_mode & 077) != 0) {
        // A restored backup or a careless copy left the key readable by others. Dropping it
        // would make every stored secret unreadable (and the next one be stored in plain), so
        // the mode is repaired and the user told.
        ok = ::fchmod(fd, 0600) == 0;
        qWarning("Orvane Sign: the key file %s was readable by other users (mode %o); %s", qPrintable(path),
                 unsigned(info.st_mode & 0777),
                 ok ? "its mode was set to 0600. Re-activate this computer if others may have read it."
                    : "its mode could not be repaired, so it is not used.");
    }
    ok = ok && readExact(fd, key.data(), kKeySize);
    ::close(fd);
    return ok ? key : QByteArray();
}

QByteArray createKeyFile(const QString &path)
{
    QByteArray key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), kKeySize) != 1)
        return QByteArray();
    // O_EXCL with mode 0600 means the file is private from creation and never replaces an existing
    // key.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? readKeyFile(path) : QByteArray();  // another process won the race
    const bool ok = ::write(fd, key.constData(), kKeySize) == kKeySize && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(QFile::encodeName(path).constData());
        return QByteArray();
    }
    return key;
}

QByteArray keyFromFile(bool create)
{
    if (!PrivateFiles::ensureFolder(keyDirectory()))
        return QByteArray();
    const QString path = SecretProtector::keyFilePath();
    QByteArray key = readKeyFile(path);
    // A new key is made only when no file exists at all; an existing file that is unreadable or
    // rejected is not replaced, so secrets sealed under it are not cut off for good.
    if (key.isEmpty() && create && !QFileInfo::exists(path))
        key = createKeyFile(path);
    return key;
}

// Whether the Secret Service may be used, decided once per process: a service that owns its
// bus name but does not answer a ping within the probe's time, or whose job once timed out, is
// not asked again, and the key file keeps the keys instead.
enum class ServiceState { Unknown, Answers, Failed };
// Shared by every thread. The fast path reads it without the lock, the first probe writes it under
// g_probeLock, and markSecretServiceFailed can set Failed at any time.
std::atomic<ServiceState> g_serviceState{ServiceState::Unknown};
QMutex g_probeLock;

constexpr int kProbeTimeoutMs = 500;
constexpr int kKeychainJobTimeoutMs = 5000;

void markSecretServiceFailed(const char *why)
{
    // exchange lets only the first move to Failed print the warning.
    if (g_serviceState.exchange(ServiceState::Failed) != ServiceState::Failed)
        qWarning("Orvane Sign: the Secret Service %s; keys are kept in the private key file for this run.", why);
}

bool probeSecretService()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value())
        return false;
    // A real request of the service, not a bus-level ping: a process that owns the name but
    // whose main loop is stuck still answers pings from its bus thread.
    QDBusMessage probe = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    probe << QStringLiteral("org.freedesktop.Secret.Service") << QStringLiteral("Collections");
    // Blocks this thread for at most kProbeTimeoutMs; an error reply or a timeout counts as not
    // answering.
    const QDBusMessage answer = bus.call(probe, QDBus::Block, kProbeTimeoutMs);
    return answer.type() == QDBusMessage::ReplyMessage;
}

bool secretServiceAnswers()
{
    // Double-checked: the atomic load avoids the mutex once the state is settled, and the check
    // again under the lock keeps two threads from probing at once.
    const ServiceState known = g_serviceState.load();
    if (known != ServiceState::Unknown)
        return known == ServiceState::Answers;
    QMutexLocker lock(&g_probeLock);
    if (g_serviceState.load() == ServiceState::Unknown) {
        const bool answers = probeSecretService();
        ServiceState expected = ServiceState::Unknown;
        g_serviceState.compare_exchange_strong(expected, answers ? ServiceState::Answers : ServiceState::Failed);
        // A registered service that did not answer is worth a word; no service at all is normal.
        if (!answers && QDBusConnection::sessionBus().isConnected() && QDBusConnection::sessionBus().interface()
            && QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value())
            qWarning("Orvane Sign: the Secret Service did not answer within %d ms; keys are kept in the private "
                     "key file for this run.", kProbeTimeoutMs);
    }
    return g_serviceState.load() == ServiceState::Answers;
}

// Runs one keychain job to its end and tells whether it ended (the caller then owns it and
// reads its error). A job still running when the time is up counts as failed (a key it was
// writing may never have been kept) and rules the service out for this run; that job deletes
// itself whenever it ends.
template <typename Job>
bool runKeychainJob(Job *job)
{
    QEventLoop loop;
    bool finished = false;
    // The lambda captures locals by reference; it is disconnected below, before they go out of
    // scope, if the job outlives the wait.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kKeychainJobTimeoutMs, &loop, &QEventLoop::quit);
    // Auto-delete is off so the caller can read error() and the data after the job finishes; on
    // success the caller takes ownership.
    job->setAutoDelete(false);
    job->start();
    if (!finished)
        loop.exec();
    if (!finished) {
        QObject::disconnect(job, nullptr, &loop, nullptr);
        // The job is not deleted here while it may still be running; it deletes itself later, when
        // it finishes.
        QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
        markSecretServiceFailed("did not finish a request in time");
        return false;
    }
    return true;
}

QByteArray keyFromSecretService(bool create)
{
    auto *read = new QKeychain::ReadPasswordJob(QString::fromLatin1(kKeychainService));
    read->setKey(QLatin1String(kKeychainKey));
    if (!runKeychainJob(read))
        return QByteArray();
    std::unique_ptr<QKeychain::ReadPasswordJob> readOwner(read);
    if (read->error() == QKeychain::NoError && read->binaryData().size() == kKeySize)
        return read->binaryData();
    // A key of the wrong size, or any error other than a missing entry, is not replaced by a new
    // key, so an existing entry is never overwritten.
    if (!create || read->error() != QKeychain::EntryNotFound)
        return QByteArray();
    QByteArray key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), kKeySize) != 1)
        return QByteArray();
    auto *write = new QKeychain::WritePasswordJob(QString::fromLatin1(kKeychainService));
    write->setKey(QLatin1String(kKeychainKey));
    write->setBinaryData(key);
    if (!runKeychainJob(write))
        return QByteArray();
    std::unique_ptr<QKeychain::WritePasswordJob> writeOwner(write);
    return write->error() == QKeychain::NoError ? key : QByteArray();
}

QByteArray keyFor(char keeper, bool create)
{
    return keeper == kKeeperSecretService ? keyFromSecretService(create) : keyFromFile(create);
}

}  // namespace

namespace SecretProtector {

QString keyFilePath() { return keyDirectory() + QLatin1String("/device-secret.key"); }

QByteArray protect(const QByteArray &plain)
{
    return protect(plain.constData(), plain.size());
}

QByteArray protect(const char *plain, qsizetype plainSize)
{
    char keeper = secretServiceAnswers() ? kKeeperSecretService : kKeeperKeyFile;
    QByteArray key = keyFor(keeper, true);
    // Marking the service Failed here sends later calls in this process straight to the key file.
    if (key.size() != kKeySize && keeper == kKeeperSecretService) {
        // The service answered the probe but could not keep the key: the key file can.
        markSecretServiceFailed("could not keep the key");
        keeper = kKeeperKeyFile;
        key = keyFor(keeper, true);
    }
    if (key.size() != kKeySize)
        return QByteArray();

    QByteArray blob(kHeaderSize + plainSize + kTagSize, '\0');
    memcpy(blob.data(), kMagic, 4);
    blob[4] = keeper;
    auto *nonce = reinterpret_cast<unsigned char *>(blob.data() + 5);
    // A fresh random nonce for each blob, since GCM must never reuse a nonce under the same key.
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return QByteArray();

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    // The header goes in as additional authenticated data before the plain text. EncryptFinal adds
    // no bytes in GCM, but it must run before the tag can be read.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nonce) == 1
        // The header is authenticated too, so the keeper byte cannot be switched.
        && EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(blob.constData()), kHeaderSize) == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(blob.data() + kHeaderSize), &length,
                             reinterpret_cast<const unsigned char *>(plain), int(plainSize)) == 1
        && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(blob.data() + kHeaderSize + length), &length) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, blob.data() + kHeaderSize + plainSize) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? blob : QByteArray();
}

QByteArray unprotect(const QByteArray &blob, bool *ok)
{
    *ok = false;
    // Example: a 39-byte blob leaves 39 - 17 - 16 = 6 bytes of plain text; a blob shorter than 33
    // bytes gives a negative capacity and is refused.
    const qsizetype capacity = blob.size() - kHeaderSize - kTagSize;
    if (capacity < 0)
        return QByteArray();
    QByteArray plain(capacity, '\0');
    qsizetype size = 0;
    if (!unprotectInto(blob, reinterpret_cast<unsigned char *>(plain.data()), capacity, &size))
        return QByteArray();
    *ok = true;
    return plain;
}

qsizetype plainSizeOf(const QByteArray &blob)
{
    return blob.size() < kHeaderSize + kTagSize ? -1 : blob.size() - kHeaderSize - kTagSize;
}

bool unprotectInto(const QByteArray &blob, unsigned char *out, qsizetype capacity, qsizetype *size)
{
    *size = 0;
    if (blob.size() < kHeaderSize + kTagSize || memcmp(blob.constData(), kMagic, 4) != 0)
        return false;
    const char keeper = blob.at(4);
    if (keeper != kKeeperSecretService && keeper != kKeeperKeyFile)
        return false;
    // A blob sealed under the Secret Service is not opened while the service is ruled out for this
    // run, and the key file is not tried in its place.
    if (keeper == kKeeperSecretService && !secretServiceAnswers())
        return false;
    // create is false: unsealing never makes a key, since a new key could not open an old blob.
    const QByteArray key = keyFor(keeper, false);
    if (key.size() != kKeySize)
        return false;

    const int cipherSize = int(blob.size()) - kHeaderSize - kTagSize;
    // The caller's buffer must hold the whole ciphertext, because DecryptUpdate writes all of it
    // before the tag is checked.
    if (capacity < cipherSize)
        return false;
    QByteArray tag = blob.right(kTagSize);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    const auto *nonce = reinterpret_cast<const unsigned char *>(blob.constData() + 5);
    // The same header goes in as associated data. DecryptFinal fails when the tag does not match,
    // after plain bytes were already written to out.
    bool decrypted = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nonce) == 1
        && EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(blob.constData()), kHeaderSize) == 1
        && EVP_DecryptUpdate(ctx, out, &length,
                             reinterpret_cast<const unsigned char *>(blob.constData() + kHeaderSize), cipherSize) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx, out + length, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!decrypted) {
        // Plain bytes written before a failed tag check are wiped, so unauthenticated output never
        // stays in caller memory.
        OPENSSL_cleanse(out, std::size_t(cipherSize));
        return false;
    }
    *size = cipherSize;
    return true;
}

}  // namespace SecretProtector
