#pragma once
// The QML window's text field and plain texts as screen readers see them. Qt Quick (6.4) gets
// three things wrong for a PIN prompt, whatever the QML says: a password field has no
// accessible name, its plain text is handed to anyone who asks on the accessibility bus, and
// every text label is marked focusable. This object stands in for those items:
//
// - the text field (the PIN, or the CAN in card registration) is named by its label, the
//   placeholder text ("PIN" or "CAN"), and gives out only what it shows: the mask characters
//   of a password, the text of a CAN;
// - a label is a plain text: named by its text, never focusable.
//
// What the prompt asks for is the description of the window's dialog, not repeated here.
// GUI thread only, like every accessible object. It never fails: once its item is gone it
// reports itself invalid and answers with empty values.

#include <QAccessibleObject>
#include <QPointer>

class QQuickItem;

namespace orvane::pinprompt {

class PromptItemAccessible : public QAccessibleObject, public QAccessibleTextInterface {
public:
    enum class Kind { TextField, PlainText };

    PromptItemAccessible(QQuickItem *item, Kind kind);

    // Serves Qt Quick's TextField and Label: install with QAccessible::installFactory.
    static QAccessibleInterface *factory(const QString &className, QObject *object);

    // QAccessibleInterface
    QWindow *window() const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QString text(QAccessible::Text type) const override;
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTextInterface (the text field only): the shown text, never the typed one.
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    bool isPassword() const;
    QString shownText() const;

    QPointer<QQuickItem> m_item;
    Kind m_kind;
};

}  // namespace orvane::pinprompt
