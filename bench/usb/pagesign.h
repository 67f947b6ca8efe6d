#pragma once

#include <QByteArray>
#include <QList>

namespace usbbench {

// Milliseconds of each of `rounds` calls of orvaneUsbBridge.sign from a stand-in page in the
// real browser engine: the web channel, the app's dispatcher, the native host beside the
// program and the token, from the call to its promise settling by the page's clock. Empty when the page could not be loaded or a call failed. Needs a
// QApplication, the stand-in's port free, and the host's environment (token, prompt) set.
QList<double> pageSignMs(int rounds, const QByteArray &digest);

}  // namespace usbbench
