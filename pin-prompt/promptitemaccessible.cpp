/*
 * Creates accessible objects for Qt Quick text fields and labels, chosen by class name. Each
 * object holds its item through a QPointer and answers from the item's live properties, so once
 * the item is deleted it answers with empty values. Text fields expose only the on-screen text
 * through the text interface; labels are childless read-only texts. Selection and cursor changes
 * go to the item's own QML methods and properties.
 */
#include "promptitemaccessible.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace orvane::pinprompt {

namespace {

// The accessible object whose children include `object`, searched from `node` down. Qt Quick
// leaves items without accessibility out of the tree, so the parent item is not always it.
QAccessibleInterface *accessibleParentOf(const QObject *object, QAccessibleInterface *node)
{
    // Depth-first search: the first match wins, and a null node gives nullptr.
    for (int i = 0; node && i < node->childCount(); ++i) {
        QAccessibleInterface *child = node->child(i);
        if (child == nullptr)
            continue;
        if (child->object() == object)
            return node;
        if (QAccessibleInterface *found = accessibleParentOf(object, child))
            return found;
    }
    return nullptr;
}

}  // namespace

PromptItemAccessible::PromptItemAccessible(QQuickItem *item, Kind kind)
    : QAccessibleObject(item), m_item(item), m_kind(kind)
{
}

QAccessibleInterface *PromptItemAccessible::factory(const QString &className, QObject *object)
{
    // Objects that are not Quick items, and every other class name, get nullptr, which leaves them
    // to Qt's other factories and its default handling.
    auto *item = qobject_cast<QQuickItem *>(object);
    if (item == nullptr)
        return nullptr;
    if (className == QLatin1String("QQuickTextField"))
        return new PromptItemAccessible(item, Kind::TextField);
    if (className == QLatin1String("QQuickLabel"))
        return new PromptItemAccessible(item, Kind::PlainText);
    return nullptr;
}

bool PromptItemAccessible::isPassword() const
{
    // TextInput.Normal is 0; Password, NoEcho and PasswordEchoOnEdit all hide the text.
    return m_kind == Kind::TextField && m_item && m_item->property("echoMode").toInt() != 0;
}

QString PromptItemAccessible::shownText() const
{
    // A field's displayText holds the mask characters while its echo mode hides the text.
    if (!m_item)
        return QString();
    return m_item->property(m_kind == Kind::TextField ? "displayText" : "text").toString();
}

QWindow *PromptItemAccessible::window() const { return m_item ? m_item->window() : nullptr; }

QAccessibleInterface *PromptItemAccessible::parent() const
{
    if (!m_item || !m_item->window())
        return nullptr;
    return accessibleParentOf(m_item, QAccessible::queryAccessibleInterface(m_item->window()));
}

// A leaf: it has no children, and asking for the index of any child gives -1.
QAccessibleInterface *PromptItemAccessible::child(int) const { return nullptr; }

int PromptItemAccessible::childCount() const { return 0; }

int PromptItemAccessible::indexOfChild(const QAccessibleInterface *) const { return -1; }

QString PromptItemAccessible::text(QAccessible::Text type) const
{
    if (!m_item)
        return QString();
    // A field takes its name from the placeholder, so the name never carries the typed text; a
    // label takes its name from its own text.
    if (type == QAccessible::Name)
        return m_kind == Kind::TextField ? m_item->property("placeholderText").toString() : shownText();
    // Only a field has a value; every other text type is empty.
    if (type == QAccessible::Value && m_kind == Kind::TextField)
        return shownText();
    return QString();
}

QRect PromptItemAccessible::rect() const
{
    if (!m_item || !m_item->window() || !m_item->isVisible())
        return QRect();
    // The item's scene origin is mapped to screen coordinates, and the rectangle takes the item's
    // own size.
    const QPoint topLeft = m_item->window()->mapToGlobal(m_item->mapToScene(QPointF(0, 0)).toPoint());
    return QRect(topLeft, m_item->size().toSize());
}

QAccessible::Role PromptItemAccessible::role() const
{
    return m_kind == Kind::TextField ? QAccessible::EditableText : QAccessible::StaticText;
}

QAccessible::State PromptItemAccessible::state() const
{
    QAccessible::State state;
    // A destroyed item leaves only the invalid flag set.
    if (!m_item) {
        state.invalid = true;
        return state;
    }
    const QQuickWindow *window = m_item->window();
    state.invisible = !window || !window->isVisible() || !m_item->isVisible();
    state.disabled = !m_item->isEnabled();
    // Labels return here with focusable left unset, so a label is never reported as focusable.
    if (m_kind == Kind::PlainText) {
        state.readOnly = true;
        return state;
    }
    state.focusable = m_item->activeFocusOnTab();
    state.focused = m_item->hasActiveFocus();
    state.readOnly = m_item->property("readOnly").toBool();
    state.editable = !state.readOnly;
    state.passwordEdit = isPassword();
    return state;
}

void *PromptItemAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface && m_kind == Kind::TextField)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleObject::interface_cast(type);
}

void PromptItemAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = 0;
    // Only selection 0 exists; any other index reports the empty range 0..0.
    if (m_item && selectionIndex == 0) {
        *startOffset = m_item->property("selectionStart").toInt();
        *endOffset = m_item->property("selectionEnd").toInt();
    }
}

int PromptItemAccessible::selectionCount() const
{
    int start = 0;
    int end = 0;
    selection(0, &start, &end);
    // Equal ends mean no selection: start 2 and end 2 give 0.
    return start != end ? 1 : 0;
}

// Replaces the current selection instead of adding one, since the field holds only a single
// selection.
void PromptItemAccessible::addSelection(int startOffset, int endOffset) { setSelection(0, startOffset, endOffset); }

void PromptItemAccessible::removeSelection(int)
{
    // The index is ignored; the field's deselect() clears its one selection.
    if (m_item)
        QMetaObject::invokeMethod(m_item, "deselect");
}

void PromptItemAccessible::setSelection(int, int startOffset, int endOffset)
{
    // Calls the item's QML select(start, end); with no item it does nothing.
    if (m_item)
        QMetaObject::invokeMethod(m_item, "select", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
}

int PromptItemAccessible::cursorPosition() const { return m_item ? m_item->property("cursorPosition").toInt() : 0; }

void PromptItemAccessible::setCursorPosition(int position)
{
    if (m_item)
        m_item->setProperty("cursorPosition", position);
}

QString PromptItemAccessible::text(int startOffset, int endOffset) const
{
    // Slices the shown text, so a masked PIN yields mask characters: with four shown, text(1, 3)
    // gives two of them.
    return shownText().mid(startOffset, endOffset - startOffset);
}

int PromptItemAccessible::characterCount() const { return int(shownText().size()); }

QRect PromptItemAccessible::characterRect(int offset) const
{
    QRectF local;
    // The item's positionToRectangle returns a rectangle in item coordinates; a failed call, or an
    // item with no window, gives an empty rectangle.
    if (!m_item || !m_item->window()
        || !QMetaObject::invokeMethod(m_item, "positionToRectangle", Q_RETURN_ARG(QRectF, local), Q_ARG(int, offset)))
        return QRect();
    const QPointF scene = m_item->mapToScene(local.topLeft());
    return QRect(m_item->window()->mapToGlobal(scene.toPoint()), local.size().toSize());
}

int PromptItemAccessible::offsetAtPoint(const QPoint &) const { return -1; }

void PromptItemAccessible::scrollToSubstring(int, int) {}

// Reports no attributes, over an empty range at the offset.
QString PromptItemAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    *startOffset = offset;
    *endOffset = offset;
    return QString();
}

}  // namespace orvane::pinprompt
