#pragma once

// Initialises and releases the GUI thread's COM apartment.
// Windows (planned): OleInitialize(nullptr) / OleUninitialize().
// Linux: there is no COM; start-up reports success and release does nothing.
namespace ComStartup {

// The HRESULT of the initialisation: negative means failure.
long initialize();
void uninitialize();

}  // namespace ComStartup
