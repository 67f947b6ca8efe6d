#pragma once
// Runs orvane-sign-native-host once as the app does: read the handshake frame, write one
// request frame, read the response frame.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtEndian>

#include <functional>

namespace nativehosttest {

inline const char kHost[] = ORVANE_BINARY_DIR "/app/orvane-sign-native-host";

inline QByteArray frame(const QByteArray &body)
{
    QByteArray header(4, '\0');
    qToLittleEndian<quint32>(quint32(body.size()), header.data());
    return header + body;
}

// The frames in a captured stream (a trailing partial frame is left out).
inline QList<QByteArray> framesIn(const QByteArray &stream)
{
    QList<QByteArray> frames;
    qsizetype at = 0;
    while (stream.size() - at >= 4) {
        const quint32 length = qFromLittleEndian<quint32>(stream.constData() + at);
        if (stream.size() - at - 4 < qsizetype(length))
            break;
        frames.append(stream.mid(at + 4, length));
        at += 4 + length;
    }
    return frames;
}

struct HostRun {
    QList<QByteArray> frames;
    QJsonObject response;   // the second frame, parsed
    QByteArray errors;      // standard error
    int exitCode = -1;
};

// `prepareChild` runs in the child before the host starts (limits, for example).
inline HostRun runHost(const QByteArray &input, const QProcessEnvironment &environment,
                       const std::function<void()> &prepareChild = {})
{
    QProcess host;
    host.setProcessEnvironment(environment);
    if (prepareChild)
        host.setChildProcessModifier(prepareChild);
    host.start(QString::fromLatin1(kHost), QStringList());
    host.write(input);
    // As the app does, the input stays open until the answer is in (the host takes its hang-up
    // for a caller that has gone); input without a whole request is closed at once, so that the
    // host sees where it ends.
    QByteArray output;
    if (!framesIn(input).isEmpty()) {
        QDeadlineTimer answerDue(60000);
        while (framesIn(output).size() < 2 && host.state() != QProcess::NotRunning && !answerDue.hasExpired()) {
            host.waitForReadyRead(100);
            output += host.readAllStandardOutput();
        }
    }
    host.closeWriteChannel();
    HostRun run;
    if (!host.waitForFinished(60000)) {
        host.kill();
        host.waitForFinished();
        return run;
    }
    run.exitCode = host.exitCode();
    run.frames = framesIn(output + host.readAllStandardOutput());
    run.errors = host.readAllStandardError();
    if (run.frames.size() >= 2)
        run.response = QJsonDocument::fromJson(run.frames.at(1)).object();
    return run;
}

inline HostRun runCommand(const QString &command, const QJsonObject &arguments, const QProcessEnvironment &environment)
{
    const QJsonObject request{{QStringLiteral("arguments"), arguments}, {QStringLiteral("command"), command}};
    return runHost(frame(QJsonDocument(request).toJson(QJsonDocument::Compact)), environment);
}

}  // namespace nativehosttest
