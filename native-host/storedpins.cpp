#include "storedpins.h"

#include "privatefiles.h"
#include "secretprotector.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::nativehost {

namespace {

constexpr int kNonceSize = 32;
constexpr qint64 kMaxFileSize = 1 << 16;
constexpr char kRejectedKey[] = "rejected=";
constexpr char kLastKey[] = "last=";

struct FileContent {
    QByteArray bytes;
    QDateTime modified;   // UTC
};

// A regular file's bytes (up to kMaxFileSize) and modification time; empty for anything else:
// no symbolic link is followed and no FIFO opened for reading.
FileContent readRegularFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    FileContent content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            content.bytes = file.read(kMaxFileSize);
        content.modified = QDateTime::fromMSecsSinceEpoch(
            qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000, Qt::UTC);
    }
    ::close(fd);
    return content;
}

QByteArray readFile(const QString &path)
{
    return readRegularFile(path).bytes;
}

// The value of "key=" in the attempts record's lines.
QByteArray recordValue(const QByteArray &record, const char *key)
{
    for (const QByteArray &line : record.split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key)));
    }
    return {};
}

}  // namespace

StoredPins::StoredPins(QString folder) : m_folder(std::move(folder)) {}

QString StoredPins::pinPath(const QString &name) const { return m_folder + '/' + name + QLatin1String(".dpapi"); }

QString StoredPins::attemptsPath(const QString &name) const
{
    return m_folder + '/' + name + QLatin1String(".attempts.dpapi");
}

QString StoredPins::noncePath() const { return m_folder + QLatin1String("/install-nonce.dpapi"); }

bool StoredPins::writePrivate(const QString &path, const QByteArray &bytes) const
{
    if (bytes.isEmpty() || !PrivateFiles::ensureFolder(m_folder))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !PrivateFiles::restrict(file) || file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

QByteArray StoredPins::installNonce(bool create)
{
    if (!m_nonce.isEmpty())
        return m_nonce;
    const QByteArray blob = readFile(noncePath());
    if (!blob.isEmpty()) {
        bool ok = false;
        const QByteArray nonce = SecretProtector::unprotect(blob, &ok);
        if (ok && nonce.size() == kNonceSize)
            return m_nonce = nonce;
        // A nonce this user's key cannot open (the key was lost): the PINs it named cannot be
        // opened either, so a fresh nonce loses nothing.
    }
    if (!create)
        return {};
    QByteArray nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), kNonceSize) != 1)
        return {};
    if (!writePrivate(noncePath(), SecretProtector::protect(nonce)))
        return {};
    return m_nonce = nonce;
}

QString StoredPins::nameFor(const std::string &tokenSerial, const std::string &tokenLabel, bool create)
{
    const QByteArray nonce = installNonce(create);
    if (nonce.isEmpty())
        return {};
    QByteArray input = nonce;
    input += QByteArray::fromStdString(tokenSerial);
    input += '\0';
    input += QByteArray::fromStdString(tokenLabel);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(input.constData(), std::size_t(input.size()), digest, &size, EVP_sha256(), nullptr) != 1)
        return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex().left(32));
}

bool StoredPins::rejectedSince(const QString &name, const QDateTime &pinWritten) const
{
    bool ok = false;
    const QByteArray record = SecretProtector::unprotect(readFile(attemptsPath(name)), &ok);
    if (!ok)
        return false;
    const QDateTime rejected = QDateTime::fromString(QString::fromLatin1(recordValue(record, kLastKey)), Qt::ISODateWithMs);
    // Strictly later: a PIN stored in the same millisecond as a rejection is the new one.
    return rejected.isValid() && pinWritten.isValid() && rejected > pinWritten;
}

std::unique_ptr<orvane::ipc::LockedSecretBuffer> StoredPins::load(const QString &name)
{
    if (name.isEmpty() || m_handedOut.contains(name))
        return nullptr;
    m_handedOut.insert(name);
    const FileContent file = readRegularFile(pinPath(name));
    if (file.bytes.isEmpty())
        return nullptr;
    if (rejectedSince(name, file.modified)) {
        // The token refused a stored PIN after this file was written (a copy put back, a file
        // a failed delete left): it is known to be wrong.
        QFile::remove(pinPath(name));
        return nullptr;
    }
    const QByteArray &blob = file.bytes;
    const qsizetype size = SecretProtector::plainSizeOf(blob);
    if (size <= 0)
        return nullptr;
    auto pin = std::make_unique<orvane::ipc::LockedSecretBuffer>(std::size_t(size));
    qsizetype plainSize = 0;
    if (!SecretProtector::unprotectInto(blob, pin->data(), qsizetype(pin->capacity()), &plainSize) || plainSize <= 0)
        return nullptr;
    pin->setSize(std::size_t(plainSize));
    return pin;
}

bool StoredPins::save(const QString &name, const orvane::ipc::LockedSecretBuffer &pin) const
{
    if (name.isEmpty() || pin.size() == 0)
        return false;
    return writePrivate(pinPath(name),
                        SecretProtector::protect(reinterpret_cast<const char *>(pin.data()), qsizetype(pin.size())));
}

void StoredPins::reject(const QString &name) const
{
    if (name.isEmpty())
        return;
    // The record goes first: a file a failed (or interrupted) delete leaves behind is then
    // older than the rejection, and load() refuses it.
    int rejections = 0;
    bool ok = false;
    const QByteArray previous = SecretProtector::unprotect(readFile(attemptsPath(name)), &ok);
    if (ok)
        rejections = recordValue(previous, kRejectedKey).toInt();
    const QByteArray record = kRejectedKey + QByteArray::number(rejections + 1) + '\n' + kLastKey
        + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1() + '\n';
    writePrivate(attemptsPath(name), SecretProtector::protect(record));
    QFile::remove(pinPath(name));
}

}  // namespace orvane::nativehost
