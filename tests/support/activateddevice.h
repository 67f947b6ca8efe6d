#pragma once
// An activated device over a fresh local root and an empty catalogue, with the state, store
// and API client a bridge worker would have; and the failure text of a call that throws.

#include "api/signapiclient.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <stdexcept>

struct ActivatedDevice
{
    QTemporaryDir root;
    AppState state;
    SignUrlPolicy policy;
    LocalStore store{&state};   // opens its database at the first operation, after the reset below
    SignApiClient client{&state, &policy};

    explicit ActivatedDevice(const QJsonObject &activation)
    {
        state.applyActivation(activation, root.path());
        QFile::remove(QDir(AppState::appStateDirectory()).filePath(QStringLiteral("local.db")));
    }
};

// The what() of the exception a call throws, or nothing when it returns.
inline QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}
