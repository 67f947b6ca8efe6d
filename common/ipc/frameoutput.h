#pragma once
// The frame channel of a helper program (the native host, the CNG host, the diagnostics tool,
// the PIN prompt): its caller reads frames (or one JSON text) from the program's standard
// output, but libraries loaded into the same process, card middleware above all (OpenSC with
// `debug_file = stdout`), may print there too, and one stray byte breaks the stream.
//
// takeFrameOutput() moves the channel to a private descriptor, close-on-exec so that no child
// inherits it, and points descriptor 1 at standard error, where anything else printed goes.
// Threading: call once at start-up, before any library can print and before threads start.
// Failure: when the descriptors cannot be rearranged, descriptor 1 is returned and stays the
// channel (the program works as before, without the protection).
//
// Windows (planned): DuplicateHandle of the standard output handle (not inheritable), then
// SetStdHandle(STD_OUTPUT_HANDLE) and _dup2 of the error descriptor onto descriptor 1.

namespace orvane::ipc {

// The private descriptor that now carries the frames.
int takeFrameOutput();

}  // namespace orvane::ipc
