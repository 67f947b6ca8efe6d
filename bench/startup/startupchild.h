#pragma once
// The two programs bench_startup starts and watches, both this benchmark's own executable
// started again: the app's own main, and the reference, a bare browser view. Each says
// "shown" on standard output the moment its page has loaded ("shown failed" when the load
// failed) and then runs until it is ended.

#include <QUrl>

namespace startupbench {

constexpr char kAppSwitch[] = "--run-app";
constexpr char kBareViewSwitch[] = "--bare-view";

// The app's main, as orvane-sign-app runs it; "shown" once its workspace page has loaded.
int runAppSide(int argc, char *argv[]);
// A QWebEngineView of the app window's size alone in a program, loading `url` in the engine's
// default profile; "shown" once it has loaded.
int runBareViewSide(int argc, char *argv[], const QUrl &url);

}  // namespace startupbench
