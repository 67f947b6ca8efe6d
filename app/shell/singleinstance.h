#pragma once

#include <QString>

#include <functional>

class SignAppWindow;

// Single instance per user and the hand-off of later starts to the running instance,
// through small command files in a per-user folder.
namespace SingleInstance {

QString appDataDirectory();
QString commandsDirectory();
QString lockFilePath();
QString logFilePath();

void appendSingleInstanceLog(const QString &message);
QString redactProtocolUrl(const QString &text);
bool isProtocolLink(const QString &text);

// Secondary side: writes one command file; returns whether it was committed.
bool writeHandoffCommand(const QString &protocolLink);
// Primary side: executes waiting command files in name order, on the window or on the
// given handlers.
void processHandoffCommands(SignAppWindow *window);
void processHandoffCommands(const std::function<void(const QString &)> &onProtocolLink,
                            const std::function<void()> &onShow);

constexpr int kStaleSeconds = 300;
constexpr int kSweepIntervalMs = 5000;

}  // namespace SingleInstance
