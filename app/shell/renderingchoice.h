#pragma once

#include <QString>

// How the window and its embedded browser draw, chosen before the application object exists.
//
// Linux (renderingchoice_linux.cpp): on X, a machine without a GPU device this process can open
// (/dev/dri/renderD*, or /dev/nvidiactl for the proprietary driver) has only Mesa's software
// rasteriser behind OpenGL. That maps LLVM into the program (about 85 MB more memory with the
// workspace shown, and a third of a second more to start) and draws no faster than Qt's own
// software path, so there the program draws in software: QT_XCB_GL_INTEGRATION=none and
// QT_QUICK_BACKEND=software, which the helpers it starts inherit (the PIN prompt's window draws
// the same way). A graphics choice already made in the environment is kept, and other platforms
// (Wayland, offscreen) are left alone.
// Windows (planned): the system decides; nothing is set.
//
// Threading: the main thread, before QApplication exists. Failure: none; a device folder that
// cannot be read counts as no GPU.
namespace RenderingChoice {

// True when a GPU device under `deviceRoot` (normally /dev) can be opened for reading and writing.
bool hasGpuDevice(const QString &deviceRoot = QStringLiteral("/dev"));
// True when this environment would draw on X with no graphics choice of its own made, on a
// machine whose GPU presence `gpuDevice` tells.
bool drawsInSoftware(bool gpuDevice);
// Sets the environment for software drawing where drawsInSoftware() holds for the machine's
// devices under `deviceRoot`; true when it did.
bool chooseBeforeApplication(const QString &deviceRoot = QStringLiteral("/dev"));

}  // namespace RenderingChoice
