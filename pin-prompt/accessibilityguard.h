#pragma once
// Screen readers may read the prompt, but never the PIN. Installs the accessible objects of the
// QML window's text field and labels (promptitemaccessible.h) and a filter in front of the accessibility
// bridge that replaces the text of every text-change notice from a password field by mask
// characters: Qt Widgets' line edit reports each typed character as it is, and any program on
// the accessibility bus may listen.
//
// Call once on the GUI thread after the application object exists, before the first window.

namespace orvane::pinprompt {

void installPinAccessibility();

}  // namespace orvane::pinprompt
