#include "storedpins.h"

#include "privatefiles.h"
#include "secretprotector.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace orvane::nativehost {

namespace {

constexpr int kNonceSize = 32;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(1 << 16);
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

std::unique_ptr<orvane::ipc::LockedSecretBuffer> StoredPins::load(const QString &name) const
{
    if (name.isEmpty())
        return nullptr;
    const QByteArray blob = readFile(pinPath(name));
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
    QFile::remove(pinPath(name));
    int rejections = 0;
    bool ok = false;
    const QByteArray previous = SecretProtector::unprotect(readFile(attemptsPath(name)), &ok);
    if (ok)
        rejections = previous.split('\n').value(0).mid(int(qstrlen("rejected="))).toInt();
    const QByteArray record = "rejected=" + QByteArray::number(rejections + 1) + "\nlast="
        + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1() + '\n';
    writePrivate(attemptsPath(name), SecretProtector::protect(record));
}

}  // namespace orvane::nativehost
