#pragma once
// Shared by the benchmarks that talk to the stand-in service in its own process on
// 127.0.0.1:8000 (the only local origin the URL policy trusts): starting it, its control
// endpoints, curl as the reference client, and sampling this process's resident set.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace standinbench {

constexpr int kTimeoutMs = 120000;

inline long statusKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Samples the resident set every 2 ms while the client waits in its local event loop (the
// timer fires inside that loop), keeping the highest value seen.
class RssSampler
{
public:
    RssSampler()
    {
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { m_peak = std::max(m_peak, statusKib("VmRSS:")); });
    }
    void start()
    {
        m_peak = statusKib("VmRSS:");
        m_timer.start();
    }
    long stop()
    {
        m_timer.stop();
        return std::max(m_peak, statusKib("VmRSS:"));
    }

private:
    QTimer m_timer;
    long m_peak = 0;
};

// Best of the runs: on a shared two-core machine the minimum is the least disturbed figure,
// and both sides are judged the same way.
inline double best(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

// POSTs `body` to a control endpoint of the stand-in at `origin` and gives back its answer.
// Preparing a large test file there can take minutes; ten are allowed.
inline QByteArray control(const QString &path, const QJsonObject &body,
                          const QString &origin = QStringLiteral("http://127.0.0.1:8000"))
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(origin + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(600000);
    QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray answer = reply->readAll();
    delete reply;
    return answer;
}

inline double curlMs(const QStringList &arguments)
{
    QElapsedTimer clock;
    clock.start();
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(kTimeoutMs) || curl.exitCode() != 0)
        throw std::runtime_error("curl failed: " + curl.readAllStandardError().toStdString());
    return clock.nsecsElapsed() / 1e6;
}

// Points HOME and the XDG folders into `home` and trusts the stand-in as the service. Call
// before QCoreApplication is built.
inline void isolateAndUseStandin(const QString &home)
{
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("ORVANE_SIGN_ALLOW_LOCAL_API_BASE", "1");
    qputenv("ORVANE_SIGN_BASE_URL", "http://127.0.0.1:8000");
}

// curl's credential headers in a private file, so they never appear on a command line.
inline QString writeCurlHeaders(const QString &path, const QString &secret, const QString &deviceId)
{
    QFile headers(path);
    if (!headers.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the header file");
    headers.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    headers.write("Authorization: Bearer " + secret.toUtf8() + "\nX-Orvane-Sign-Device-Id: " + deviceId.toUtf8() + "\n");
    return path;
}

// Starts the stand-in on port 8000, waiting a while if another run still holds the port.
inline bool startStandin(QProcess &standin, const QString &program, const QString &code)
{
    for (int attempt = 0; attempt < 60; ++attempt) {
        standin.start(program, {QStringLiteral("--port"), QStringLiteral("8000"), QStringLiteral("--code"), code});
        if (standin.waitForReadyRead(5000) && standin.readLine().startsWith("listening 127.0.0.1:8000"))
            return true;
        standin.waitForFinished(1000);
        QThread::msleep(500);
    }
    return false;
}

}  // namespace standinbench
