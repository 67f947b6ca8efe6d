#pragma once

#include <QStringList>

// Whether the embedded browser engine can start in this process. The engine ends the whole
// process, before any page exists, when its sandbox cannot be used; asking here first lets the
// window explain that instead of vanishing.
//
// Linux (webenginesandbox_linux.cpp): the engine refuses to run as root (real user id 0) with
// its sandbox on. The sandbox is off when QTWEBENGINE_DISABLE_SANDBOX is set (to any value),
// when QTWEBENGINE_CHROMIUM_FLAGS holds --no-sandbox, or when --no-sandbox follows
// --webEngineArgs on the program's command line.
// Windows (planned): the engine's sandbox needs no such switch; it never refuses here.
//
// Pure function of the process's user id, its environment and `arguments`; any thread.
namespace WebEngineSandbox {

bool refusesToStart(const QStringList &arguments);

}  // namespace WebEngineSandbox
