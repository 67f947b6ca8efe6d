/*
 * Times one RSA sign of a SHA-256 digest over PKCS#11, measured from loading the module to
 * receiving the signature. forEachToken hands each token with its session to the callback. The
 * callback logs in with the PIN copied into a locked buffer, signs the DigestInfo-prefixed digest
 * with the first private key, and ends the walk.
 */
#include "directpkcs11sign.h"

#include "digestinfo.h"
#include "loadedmodules.h"
#include "objectaccess.h"
#include "token.h"
#include "tokenlogin.h"

#include <QElapsedTimer>

#include <memory>

namespace usbbench {

using namespace orvane::pkcs11;

double directPkcs11SignMs(const QString &module, const QByteArray &pin, const QByteArray &sha256Digest,
                          QByteArray *signature)
{
    QElapsedTimer timer;
    timer.start();
    const QByteArray path = module.toLocal8Bit();
    LoadedModules modules(path.constData());
    bool signedOnce = false;
    forEachToken(modules, [&](const Token &token, Session &session) {
        TokenLogin login(token, session, [&pin] {
            auto buffer = std::make_unique<orvane::ipc::LockedSecretBuffer>(std::size_t(pin.size()));
            buffer->assign(pin.constData(), std::size_t(pin.size()));
            return buffer;
        });
        // Each failed step returns true to move on. false is returned only once a signature
        // exists.
        if (login.logIn(CKU_USER) != CKR_OK)
            return true;
        const std::vector<CK_OBJECT_HANDLE> keys = findByClass(token.module, session.handle(), CKO_PRIVATE_KEY);
        if (keys.empty())
            return true;
        Bytes input = digestInfoPrefix("SHA-256");
        input.insert(input.end(), sha256Digest.begin(), sha256Digest.end());
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        // Large enough for an RSA signature. C_Sign writes the real length back into size (256 for
        // RSA 2048), and only that many bytes are copied out.
        CK_ULONG size = 1024;
        Bytes output(size);
        if (token.module->C_SignInit(session.handle(), &mechanism, keys.front()) != CKR_OK
            || token.module->C_Sign(session.handle(), input.data(), input.size(), output.data(), &size) != CKR_OK)
            return true;
        if (signature != nullptr)
            *signature = QByteArray(reinterpret_cast<const char *>(output.data()), qsizetype(size));
        signedOnce = true;
        return false;
    });
    // -1 when no token produced a signature.
    return signedOnce ? double(timer.nsecsElapsed()) / 1e6 : -1.0;
}

}  // namespace usbbench
