#pragma once
// The commands of the native host: get-signing-certificate, sign, sign-batch and authenticate
// (arguments and results in README.md). One request object in, one response object out: the
// result, or {"error":{"code","message"}}.

#include <QJsonObject>

namespace orvane::nativehost {

// What a command run used, for tests and the benchmark.
struct CommandStats {
    int promptsStarted = 0;
};

QJsonObject handleRequest(const QJsonObject &request, CommandStats *stats = nullptr);

// The reply when a request cannot be read or handled for want of memory.
QJsonObject outOfMemoryReply();

// The label of the prompt's high-risk check box: what keeping the PIN allows, in a few words.
inline constexpr char kHighRiskWarning[] = "DIDELĖ RIZIKA: išsaugotu PIN bet kuri programa pasirašys be Jūsų.";

// The variable that names another PIN prompt program than the one beside the host.
inline constexpr char kPinPromptVariable[] = "ORVANE_SIGN_PIN_PROMPT";
// The variable that names one PKCS#11 module library to use instead of p11-kit's registered ones.
inline constexpr char kModuleVariable[] = "ORVANE_SIGN_PKCS11_MODULE";

}  // namespace orvane::nativehost
