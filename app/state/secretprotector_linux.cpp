/*
 * Encrypts and decrypts small secrets with AES-256-GCM under a 32-byte key held by one of two
 * keepers. One keeper is a Secret Service entry reached through QtKeychain over D-Bus; the other
 * is a key file in a private folder under the user's data directory. protect uses the Secret
 * Service when that name is registered on the session bus, and the key file otherwise, creating a
 * missing key. unprotect takes the keeper from the blob and never creates a key. The blob is a
 * 4-byte marker, a keeper byte, a 12-byte nonce, the ciphertext and a 16-byte tag, and the 17-byte
 * header is authenticated as additional data.
 */
#include "secretprotector.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <qt6keychain/keychain.h>

#include <cerrno>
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
// 4 + 1 + 12 = 17, so a secret of n bytes gives a blob of n + 33 bytes; 10 bytes give 43.
constexpr int kHeaderSize = 4 + 1 + kNonceSize;

const char *const kKeychainService = "Orvane Sign";
const char *const kKeychainKey = "device-secret-key";

QString keyDirectory()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.trimmed().isEmpty())
        base = QDir::homePath() + QLatin1String("/.local/share");
    return base + QLatin1String("/orvane-sign-keys");
}

// Creates the parents, then the folder with mode 0700. An existing path is accepted only if lstat
// shows a real directory, not a link, owned by the current user. A wider mode is cut back to 0700.
bool ensurePrivateDirectory(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    if ((info.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

// Retries after EINTR and keeps reading through short reads. End of file before size bytes, or any
// other error, returns false.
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
    // O_NOFOLLOW refuses a symlink. The key is then accepted only from a regular file owned by the
    // user, with no group or other permission bits, and exactly 32 bytes long; anything else gives
    // empty.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray key(kKeySize, '\0');
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid()
        && (info.st_mode & 077) == 0 && info.st_size == kKeySize && readExact(fd, key.data(), kKeySize);
    ::close(fd);
    return ok ? key : QByteArray();
}

QByteArray createKeyFile(const QString &path)
{
    QByteArray key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), kKeySize) != 1)
        return QByteArray();
    // O_EXCL makes creation exclusive. If another process created the file first, its key is read
    // so both processes share one key. A failed write or fsync removes the partial file.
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
    if (!ensurePrivateDirectory(keyDirectory()))
        return QByteArray();
    const QString path = SecretProtector::keyFilePath();
    QByteArray key = readKeyFile(path);
    // An existing file that fails the checks is not replaced. A damaged or loosely permitted file
    // yields no key, rather than a new one that would leave earlier blobs undecryptable.
    if (key.isEmpty() && create && !QFileInfo::exists(path))
        key = createKeyFile(path);
    return key;
}

bool secretServiceAnswers()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // Checks only that the service name is registered, not that its collection is unlocked.
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

// Runs an asynchronous job inside a local event loop that quits when the job finishes or after 10
// seconds. Auto-delete is off because the job lives on the caller's stack.
template <typename Job>
bool runKeychainJob(Job &job)
{
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    job.setAutoDelete(false);
    job.start();
    loop.exec();
    return job.error() == QKeychain::NoError;
}

QByteArray keyFromSecretService(bool create)
{
    QKeychain::ReadPasswordJob read{QString::fromLatin1(kKeychainService)};
    read.setKey(QLatin1String(kKeychainKey));
    if (runKeychainJob(read) && read.binaryData().size() == kKeySize)
        return read.binaryData();
    // A new random key is created only when the entry is reported missing. A stored value of the
    // wrong size, a locked or denied store, or a timeout returns empty, so an existing entry is
    // never overwritten.
    if (!create || read.error() != QKeychain::EntryNotFound)
        return QByteArray();
    QByteArray key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), kKeySize) != 1)
        return QByteArray();
    QKeychain::WritePasswordJob write{QString::fromLatin1(kKeychainService)};
    write.setKey(QLatin1String(kKeychainKey));
    write.setBinaryData(key);
    return runKeychainJob(write) ? key : QByteArray();
}

// Any keeper other than the Secret Service goes to the key file.
QByteArray keyFor(char keeper, bool create)
{
    return keeper == kKeeperSecretService ? keyFromSecretService(create) : keyFromFile(create);
}

}  // namespace

namespace SecretProtector {

QString keyFilePath() { return keyDirectory() + QLatin1String("/device-secret.key"); }

QByteArray protect(const QByteArray &plain)
{
    const char keeper = secretServiceAnswers() ? kKeeperSecretService : kKeeperKeyFile;
    const QByteArray key = keyFor(keeper, true);
    if (key.size() != kKeySize)
        return QByteArray();

    QByteArray blob(kHeaderSize + plain.size() + kTagSize, '\0');
    memcpy(blob.data(), kMagic, 4);
    blob[4] = keeper;
    auto *nonce = reinterpret_cast<unsigned char *>(blob.data() + 5);
    // A fresh random nonce is drawn for every call, so protecting the same secret twice gives
    // different blobs.
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return QByteArray();

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nonce) == 1
        // The header is authenticated too, so the keeper byte cannot be switched.
        && EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(blob.constData()), kHeaderSize) == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(blob.data() + kHeaderSize), &length,
                             reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) == 1
        && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(blob.data() + kHeaderSize + length), &length) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, blob.data() + kHeaderSize + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? blob : QByteArray();
}

QByteArray unprotect(const QByteArray &blob, bool *ok)
{
    *ok = false;
    // The minimum of 33 bytes corresponds to an empty secret; an unknown marker is rejected before
    // any key is fetched.
    if (blob.size() < kHeaderSize + kTagSize || memcmp(blob.constData(), kMagic, 4) != 0)
        return QByteArray();
    const char keeper = blob.at(4);
    if (keeper != kKeeperSecretService && keeper != kKeeperKeyFile)
        return QByteArray();
    // A blob made with the Secret Service fails at once when that service is not registered, since
    // the key file never held its key.
    if (keeper == kKeeperSecretService && !secretServiceAnswers())
        return QByteArray();
    const QByteArray key = keyFor(keeper, false);
    if (key.size() != kKeySize)
        return QByteArray();

    const int cipherSize = int(blob.size()) - kHeaderSize - kTagSize;
    QByteArray plain(cipherSize, '\0');
    QByteArray tag = blob.right(kTagSize);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    const auto *nonce = reinterpret_cast<const unsigned char *>(blob.constData() + 5);
    bool decrypted = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nonce) == 1
        && EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(blob.constData()), kHeaderSize) == 1
        && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &length,
                             reinterpret_cast<const unsigned char *>(blob.constData() + kHeaderSize), cipherSize) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + length, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The tag is checked in DecryptFinal. A change to any byte, header included, fails here, and
    // the partly decrypted bytes are discarded.
    if (!decrypted)
        return QByteArray();
    *ok = true;
    return plain;
}

}  // namespace SecretProtector
