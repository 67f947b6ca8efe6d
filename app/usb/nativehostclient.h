#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariant>

// Talks to the USB/eID native host for one bridge call: starts the program, reads its
// handshake frame, writes one request frame, reads one response frame and ends the child on
// every path (SIGTERM to its process group, which holds its PIN prompt, then SIGKILL after a
// short grace; base/ownedprocess.h). The host's input stays open until its answer is in: the
// host ends itself and its prompt when that input hangs up. Also runs the middleware tool's
// diagnostics. Blocking: runs on a worker thread; a call gives up within 100 ms once the program
// quits (ORVANE_USB_HELPER_CANCELLED).
//
// Failures are thrown as orvane::Failure (a host's own error keeps its code and message), which
// the dispatcher turns into the bridge's error replies. A host that ends or sends a broken frame where an answer was
// due keeps the code ORVANE_USB_HELPER_TIMEOUT_<command>; its message says what happened (the
// exit code or signal and the last line of standard error, the bad frame, or the time waited).
class NativeHostClient
{
public:
    // How long each step may take, in milliseconds.
    struct Limits
    {
        int start = 5000;
        int handshake = 10000;
        int write = 5000;
        int diagnose = 15000;
        int getSigningCertificate = 60000;
        int sign = 180000;
        int signBatch = 300000;
        int authenticate = 120000;
    };

    // One "usb:" call: the native command, its response limit, and whether the caller's first
    // argument goes along (the certificate request sends only the origin).
    struct Command
    {
        QString name;
        int responseLimit = 0;
        bool sendsCallerArguments = true;
    };

    // The command of a "usb:" method that reaches the host; an empty name for any other method.
    static Command commandFor(const QString &method);

    // The host's absolute path, or empty when it is not beside the application.
    static QString hostPath();
    static QString middlewareToolPath();

    // ORVANE_SIGN_HELPER_ORIGIN, trimmed; when unset or blank, the portal origin.
    static QString helperOrigin();
    // The request body: `arguments` (the first call argument when it is an object, else an
    // empty object, with `origin` set) and `command`, compact, keys in serialiser order.
    static QByteArray requestBody(const QString &command, const QVariant &firstArgument);

    // Runs `command` and returns the host's result object.
    static QJsonObject call(const Command &command, const QVariant &firstArgument);
    // Runs the middleware tool with --diagnose and returns its output object (empty when the
    // output is not a JSON object). When the tool exited with an error, was ended by a signal or
    // printed something that is not a JSON object, the member kToolFailureMember says so:
    // `message`, `exitCode` or `signal`, the first lines of `standardError` and, for output that
    // is not an object, of `standardOutput`.
    static QJsonObject diagnose();
    static constexpr char kToolFailureMember[] = "orvaneToolFailure";

    static void setLimitsForTesting(const Limits &limits);
    static Limits limits();
};
