/*
 * Keeps the PIN out of accessibility notices. installPinAccessibility registers the prompt's
 * accessible factory and installs maskSecretText as Qt's update handler, so every accessibility
 * event passes through it. Events that are not text changes, and text changes outside a password
 * field, go on unchanged. Text changes in a password field are rebuilt with each character
 * replaced by kMask before they go on.
 */
#include "accessibilityguard.h"

#include "promptitemaccessible.h"

#include <QAccessible>

namespace orvane::pinprompt {

namespace {

constexpr QChar kMask = u'*';

void maskSecretText(QAccessibleEvent *event);

// Hands the event on to Qt's platform bridge, which is what runs when no filter is installed.
void forwardToBridge(QAccessibleEvent *event)
{
    // Removing the handler lets updateAccessibility reach the default bridge instead of calling
    // maskSecretText again. Reinstalling it afterwards keeps later events masked.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&maskSecretText);
}

// Only the length is kept: "a1b2" becomes "****".
QString masked(const QString &text) { return QString(text.size(), kMask); }

bool isPasswordField(QAccessibleEvent *event)
{
    QAccessibleInterface *iface = event->accessibleInterface();
    // A missing or invalid interface counts as not a password field, and the event goes on
    // unmasked.
    return iface && iface->isValid() && iface->state().passwordEdit;
}

void maskSecretText(QAccessibleEvent *event)
{
    const QAccessible::Event type = event->type();
    const bool textChange =
        type == QAccessible::TextInserted || type == QAccessible::TextRemoved || type == QAccessible::TextUpdated;
    if (!textChange || !isPasswordField(event)) {
        forwardToBridge(event);
        return;
    }
    QAccessibleInterface *iface = event->accessibleInterface();
    if (type == QAccessible::TextInserted) {
        const auto *change = static_cast<QAccessibleTextInsertEvent *>(event);
        // Position and cursor are copied from the original event; only the text is replaced.
        QAccessibleTextInsertEvent safe(iface, change->changePosition(), masked(change->textInserted()));
        safe.setCursorPosition(change->cursorPosition());
        forwardToBridge(&safe);
    } else if (type == QAccessible::TextRemoved) {
        const auto *change = static_cast<QAccessibleTextRemoveEvent *>(event);
        QAccessibleTextRemoveEvent safe(iface, change->changePosition(), masked(change->textRemoved()));
        safe.setCursorPosition(change->cursorPosition());
        forwardToBridge(&safe);
    } else {
        const auto *change = static_cast<QAccessibleTextUpdateEvent *>(event);
        QAccessibleTextUpdateEvent safe(iface, change->changePosition(), masked(change->textRemoved()),
                                        masked(change->textInserted()));
        safe.setCursorPosition(change->cursorPosition());
        forwardToBridge(&safe);
    }
}

}  // namespace

void installPinAccessibility()
{
    QAccessible::installFactory(&PromptItemAccessible::factory);
    QAccessible::installUpdateHandler(&maskSecretText);
}

}  // namespace orvane::pinprompt
