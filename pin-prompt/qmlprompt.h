#pragma once
// The QML front end: application identity, loading the PinPrompt component of the module
// Orvane.Sign.Prompt with the bridge in its context, and pulling the window to the front.

#include <QUrl>

#include <string>

class QQmlApplicationEngine;
class QQuickWindow;

namespace orvane::pinprompt {

class CallerWatch;
class PinBridge;

constexpr char kPromptVersion[] = "0.1.0-s34";
// Delays of the repeated pulls to the front after the window shows, in milliseconds.
constexpr int kRaiseDelaysMs[] = {0, 150, 500, 1500, 3000};

// qrc URL of the PinPrompt component inside the module's resources.
QUrl promptComponentUrl();

// Organisation, application name and version, and the Fusion style. Call before loading.
void applyQmlApplicationIdentity();

// Loads `component` with `bridge` as "promptBridge". Returns the window, or nullptr when the
// component could not be created (the reason goes to standard error).
QQuickWindow *loadPromptWindow(QQmlApplicationEngine &engine, PinBridge *bridge, const QUrl &component);

// Raises and activates the window, schedules the five pulls to the front, beeps and asks for
// attention until the window is active.
void bringPromptForward(QQuickWindow *window);

// The whole QML run for one request: the application's exit code, 1 when the window could
// not be created (nothing is written then), kCallerGoneExitCode when `caller` reports that the
// caller has gone before an answer.
int runQmlPrompt(const std::string &request, int eventFd, const QUrl &component = promptComponentUrl(),
                 const CallerWatch *caller = nullptr);

}  // namespace orvane::pinprompt
