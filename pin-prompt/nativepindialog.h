#pragma once
// The native PIN dialog: a fixed window that mirrors the prompt's Win32 dialog control for
// control (positions, texts, fonts, keys). Its events carry "backend":"win32".
//
// Windows (planned): a window of class "OrvaneNativePinPrompt" built with CreateWindowExW and
// GDI fonts at the same positions, run by a message loop with IsDialogMessage.

#include "nativepromptrequest.h"

#include <QDialog>
#include <QString>

#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane::pinprompt {

class NativePinDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kWidth = 540;
    static constexpr int kPlainHeight = 320;
    static constexpr int kHighRiskHeight = 380;
    static constexpr int kVerificationHeight = 360;
    // The few-tries warning takes a row above the PIN field; the controls below move down by it.
    static constexpr int kFewTriesRowHeight = 30;
    static constexpr int kPinEditId = 1001;
    static constexpr int kHighRiskId = 1002;
    // The logo and the title stand above this line; the message starts below it.
    static constexpr int kBrandRowBottom = 60;

    explicit NativePinDialog(const NativePromptRequest &request, QWidget *parent = nullptr);

    // Shows the dialog in front, focuses the PIN field (the cancel button when only a code is
    // shown), beeps and asks for attention.
    void present();

    bool isSubmitted() const { return m_submitted; }
    bool highRiskRequested() const { return m_highRiskRequested; }
    // The submitted PIN; the dialog keeps no copy of its own after this.
    QString takePin();

signals:
    // OK with an empty field: the dialog beeped and stays open.
    void emptyPinRefused();

private:
    void buildBrandRow(const QString &title);
    void buildTextRows(const NativePromptRequest &request);
    void buildVerificationRows(const NativePromptRequest &request);
    void buildPinRows(const NativePromptRequest &request);
    void buildButtons(const NativePromptRequest &request, int buttonRowY);
    void describeForScreenReaders();
    QLabel *addStatic(const QString &text, const QRect &geometry, const char *objectName);
    void centreOnPrimaryScreen();
    void submit();

    bool m_verificationOnly = false;
    bool m_submitted = false;
    bool m_highRiskRequested = false;
    QString m_pin;
    QLineEdit *m_pinEdit = nullptr;
    QCheckBox *m_highRisk = nullptr;
    QPushButton *m_okButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};

class CallerWatch;

// Runs the native dialog for one request and writes its one event on `eventFd`. When `caller`
// reports that the caller has gone, the dialog closes and nothing is written.
void runNativePrompt(const std::string &request, int eventFd, const CallerWatch *caller = nullptr);

// Writes the event for a finished dialog: cancel when not submitted; otherwise the PIN as
// UTF-8 (an invalid UTF-16 text, or an empty one, sends cancel instead).
void writeNativeOutcome(NativePinDialog &dialog, int eventFd);

}  // namespace orvane::pinprompt
