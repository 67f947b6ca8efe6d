/*
 * Builds and runs the widget PIN dialog for one request, then writes its outcome. The constructor
 * places rows at fixed positions that depend on the request. Verification-only mode shows a code
 * with no PIN field and no OK button, and the few-tries warning and the high-risk box push the
 * later rows down. submit moves the typed PIN into m_pin, clears the field and accepts.
 * writeNativeOutcome converts that PIN to UTF-8, wipes the UTF-16 copy and writes a result or a
 * cancel. runNativePrompt waits until the dialog finishes or the caller goes, and in the second
 * case writes nothing.
 */
#include "nativepindialog.h"

#include "callerwatch.h"

#include "eventwriter.h"
#include "foreground.h"
#include "lockedsecretbuffer.h"
#include "tiltedlabel.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStringEncoder>

#include <algorithm>
#include <cmath>

namespace orvane::pinprompt {

namespace {

constexpr char kDefaultTitle[] = "Orvane Sign PIN";
constexpr char kDefaultHighRiskWarning[] = "DIDELĖ RIZIKA. Išsaugoti PIN šiame kompiuteryje.";
constexpr char kFewTriesWarning[] = "Liko nedaug bandymų. Suklydus PIN gali būti užblokuotas.";
constexpr char kSignatureFontResource[] = ":/qt/qml/Orvane/Sign/fonts/allura-regular.ttf";

// Segoe UI and Segoe Script are Windows fonts; the nearest faces this system has follow them.
const QStringList &uiFamilies()
{
    // The families are tried in order, and the first one available is used.
    static const QStringList families{QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                                      QStringLiteral("DejaVu Sans")};
    return families;
}

QStringList scriptFamilies()
{
    QStringList families{QStringLiteral("Segoe Script")};
    // Static, so the bundled font is registered once per process. A failed registration (negative
    // id) leaves only the first family.
    static const int fontId = QFontDatabase::addApplicationFont(QString::fromLatin1(kSignatureFontResource));
    if (fontId >= 0)
        families += QFontDatabase::applicationFontFamilies(fontId);
    return families;
}

// A GDI font of positive height asks for that cell height (ascent plus descent), not the
// em size, so the pixel size is scaled until the face's line height matches.
QFont gdiFont(const QStringList &families, int cellHeight, int weight, bool italic = false)
{
    QFont font;
    font.setFamilies(families);
    font.setWeight(QFont::Weight(weight));
    font.setItalic(italic);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setPixelSize(cellHeight);
    // Example: asked for a 30 px cell, a face whose ascent plus descent is 36 px gets
    // round(30*30/36) = 25 px, which brings its line height to about 30 px.
    const qreal lineHeight = QFontMetricsF(font).ascent() + QFontMetricsF(font).descent();
    if (lineHeight > 0)
        font.setPixelSize(std::max(1, int(std::lround(cellHeight * cellHeight / lineHeight))));
    return font;
}

QString instructionText(const NativePromptRequest &request)
{
    if (request.verificationOnlyMode())
        return QStringLiteral("Palikite šį langą atidarytą. Telefone turi būti rodomas tas pats kodas.");
    if (request.authentication())
        return QStringLiteral("Įveskite PIN prisijungimui.");
    return QStringLiteral("Įveskite PIN pasirašymui.");
}

// The rows below the PIN field move down by the few-tries warning's row when it is shown.
int fewTriesRow(const NativePromptRequest &request)
{
    return request.showsFewTriesWarning() ? NativePinDialog::kFewTriesRowHeight : 0;
}

int dialogHeight(const NativePromptRequest &request)
{
    if (request.verificationOnlyMode())
        return NativePinDialog::kVerificationHeight;
    // Example: the high-risk box plus the few-tries warning give kHighRiskHeight +
    // kFewTriesRowHeight. Verification-only mode ignores both.
    return (request.showsHighRiskBox() ? NativePinDialog::kHighRiskHeight : NativePinDialog::kPlainHeight)
        + fewTriesRow(request);
}

int buttonRowY(const NativePromptRequest &request)
{
    // These must follow the same request flags as dialogHeight, or the buttons would fall outside
    // the fixed-size window.
    if (request.verificationOnlyMode())
        return 252;
    return (request.showsHighRiskBox() ? 270 : 218) + fewTriesRow(request);
}

// UTF-16 to UTF-8, or nothing at all when the text holds an unpaired surrogate.
QByteArray strictUtf8(const QString &text)
{
    // The encoder is stateless, so each call stands alone. On an unpaired surrogate the partial
    // bytes are wiped and an empty array is returned, which writePinResult answers with a cancel.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    QByteArray bytes = encoder.encode(text);
    if (!encoder.hasError())
        return bytes;
    orvane::ipc::wipeMemory(bytes.data(), std::size_t(bytes.size()));
    return {};
}

}  // namespace

NativePinDialog::NativePinDialog(const NativePromptRequest &request, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_verificationOnly(request.verificationOnlyMode())
{
    setObjectName(QStringLiteral("OrvaneNativePinPrompt"));
    setModal(true);
    setCursor(Qt::ArrowCursor);
    const QString title = request.title.isEmpty() ? QString::fromUtf8(kDefaultTitle) : request.title;
    setWindowTitle(title);
    // All controls use absolute geometry, so this height has to cover the rows built below.
    setFixedSize(kWidth, dialogHeight(request));

    buildBrandRow(title);
    buildTextRows(request);
    if (m_verificationOnly)
        buildVerificationRows(request);
    else
        buildPinRows(request);
    buildButtons(request, buttonRowY(request));
    // This runs after every row exists, because it reads the labels built above.
    describeForScreenReaders();
    centreOnPrimaryScreen();
}

// The dialog's name is its title; its description is the message under the brand row (what is
// asked, which site asks, for whom, that few tries are left, the code), line by line as shown.
void NativePinDialog::describeForScreenReaders()
{
    QStringList lines;
    for (const QLabel *label : findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Only direct QLabel children below the brand row that have text go into the description.
        // The PIN field, the check box and the buttons are not labels and are left out.
        if (label->y() > kBrandRowBottom && !label->text().isEmpty())
            lines << label->text();
    }
    setAccessibleDescription(lines.join(QLatin1Char('\n')));
}

QLabel *NativePinDialog::addStatic(const QString &text, const QRect &geometry, const char *objectName)
{
    // Plain text only: request values are shown as they are, never as markup.
    auto *label = new QLabel(text, this);
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setGeometry(geometry);
    return label;
}

void NativePinDialog::buildBrandRow(const QString &title)
{
    QLabel *brand = addStatic(QStringLiteral("Orvane"), QRect(24, 18, 104, 34), "brandLabel");
    brand->setFont(gdiFont(uiFamilies(), 30, 600));
    brand->setWordWrap(false);

    // Escapement -30: the baseline turns 3 degrees clockwise.
    auto *sign = new TiltedLabel(QStringLiteral("Sign"), 3.0, this);
    sign->setObjectName(QStringLiteral("signLabel"));
    sign->setFont(gdiFont(scriptFamilies(), 30, 400, true));
    sign->setGeometry(118, 16, 70, 36);
    // The tilted word gets its text as its accessible name.
    sign->setAccessibleName(sign->text());

    QLabel *titleLabel = addStatic(title, QRect(214, 24, 276, 28), "titleLabel");
    titleLabel->setFont(gdiFont(uiFamilies(), 21, 600));
}

void NativePinDialog::buildTextRows(const NativePromptRequest &request)
{
    addStatic(instructionText(request), QRect(24, 72, 476, 22), "instructionLabel");
    // An empty origin is shown as a fixed default rather than left blank.
    const QString origin = request.origin.isEmpty() ? QStringLiteral("ePaslaugos / GoSign") : request.origin;
    addStatic(QStringLiteral("Requesting site: ") + origin, QRect(24, 100, 476, 22), "originLabel");
    // The display-name row is skipped when empty, while the rows below keep their fixed positions.
    if (!request.displayName.isEmpty())
        addStatic(request.displayName, QRect(24, 126, 476, 22), "displayNameLabel");
}

void NativePinDialog::buildVerificationRows(const NativePromptRequest &request)
{
    // A missing code is shown as four dashes.
    const QString code = request.verificationCode.isEmpty() ? QStringLiteral("----") : request.verificationCode;
    QLabel *codeLabel = addStatic(code, QRect(24, 150, 476, 48), "codeLabel");
    codeLabel->setFont(gdiFont(uiFamilies(), 38, 700));
    codeLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    QLabel *hint = addStatic(
        QStringLiteral("Telefone patvirtinkite prisijungimą biometriniu būdu, tada pridėkite LT ATK kortelę."),
        QRect(24, 202, 476, 36), "verificationHintLabel");
    hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
}

void NativePinDialog::buildPinRows(const NativePromptRequest &request)
{
    const int shift = fewTriesRow(request);
    if (shift > 0) {
        // The warning takes the field's row at y 158, and the field moves down by the same amount.
        QLabel *warning = addStatic(QString::fromUtf8(kFewTriesWarning), QRect(24, 158, 476, 22), "fewTriesLabel");
        QFont bold = warning->font();
        bold.setBold(true);
        warning->setFont(bold);
        warning->setStyleSheet(QStringLiteral("color: #B42318;"));
    }
    m_pinEdit = new QLineEdit(this);
    m_pinEdit->setObjectName(QStringLiteral("pinEdit"));
    // The controlId property gives each control a fixed number; the buttons below use 1 and 2.
    m_pinEdit->setProperty("controlId", kPinEditId);
    m_pinEdit->setEchoMode(QLineEdit::Password);
    m_pinEdit->setAccessibleName(QStringLiteral("PIN"));
    // The Win32 edit masks with '*'; Qt styles would draw a bullet.
    m_pinEdit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    m_pinEdit->setFrame(true);
    m_pinEdit->setFocusPolicy(Qt::StrongFocus);
    // Example: with the warning shown, the field sits at 158 + kFewTriesRowHeight instead of 158.
    m_pinEdit->setGeometry(24, 158 + shift, 476, 28);

    if (!request.showsHighRiskBox())
        return;
    const QString warning = request.highRiskWarning.isEmpty() ? QString::fromUtf8(kDefaultHighRiskWarning)
                                                              : request.highRiskWarning;
    // Unchecked at first; submit reads its state.
    m_highRisk = new QCheckBox(warning, this);
    m_highRisk->setObjectName(QStringLiteral("highRiskCheck"));
    m_highRisk->setProperty("controlId", kHighRiskId);
    m_highRisk->setGeometry(24, 200 + shift, 476, 42);
}

void NativePinDialog::buildButtons(const NativePromptRequest &request, int buttonRowY)
{
    if (!m_verificationOnly) {
        // There is no OK button in verification-only mode, so only cancel remains there.
        m_okButton = new QPushButton(request.authentication() ? QStringLiteral("Prisijungti")
                                                              : QStringLiteral("Pasirašyti"),
                                     this);
        m_okButton->setObjectName(QStringLiteral("okButton"));
        m_okButton->setProperty("controlId", 1);
        m_okButton->setDefault(true);
        m_okButton->setGeometry(284, buttonRowY, 98, 32);
        // OK goes through submit, which can refuse an empty PIN, while cancel rejects directly.
        connect(m_okButton, &QPushButton::clicked, this, &NativePinDialog::submit);
    }
    m_cancelButton = new QPushButton(QStringLiteral("Atšaukti"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setProperty("controlId", 2);
    // Enter belongs to button 1 even while the cancel button has focus, and does nothing when
    // there is no button 1.
    m_cancelButton->setAutoDefault(false);
    m_cancelButton->setGeometry(394, buttonRowY, 98, 32);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // Tab order as the controls were created.
    if (m_pinEdit && m_highRisk)
        setTabOrder(m_pinEdit, m_highRisk);
    // Without the high-risk box, the PIN field comes right before OK in the tab order.
    QWidget *beforeButtons = m_highRisk ? static_cast<QWidget *>(m_highRisk) : m_pinEdit;
    if (beforeButtons && m_okButton)
        setTabOrder(beforeButtons, m_okButton);
    if (m_okButton)
        setTabOrder(m_okButton, m_cancelButton);
}

void NativePinDialog::centreOnPrimaryScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->geometry();
    // The dialog is centred in the primary screen's geometry, and negative positions are clamped
    // to 0. Example: a screen 1920 wide at x 0 gives x = (1920 − width) / 2.
    const int x = std::max(0, area.x() + (area.width() - width()) / 2);
    const int y = std::max(0, area.y() + (area.height() - height()) / 2);
    move(x, y);
}

void NativePinDialog::present()
{
    show();
    // The dialog is shown first so that forceToForeground works on a window that exists.
    forceToForeground(static_cast<QWidget *>(this));
    // The PIN field gets focus, or in verification mode the cancel button, which is then the only
    // control.
    if (m_pinEdit)
        m_pinEdit->setFocus(Qt::ActiveWindowFocusReason);
    else
        m_cancelButton->setFocus(Qt::ActiveWindowFocusReason);
    QApplication::beep();
    // With a timeout of 0, the alert lasts until the window is activated.
    QApplication::alert(this, 0);
}

void NativePinDialog::submit()
{
    // Without a PIN field there is nothing to submit.
    if (m_verificationOnly || m_pinEdit == nullptr)
        return;
    // An empty PIN is refused and the dialog stays open, so the empty-PIN cancel path of
    // writePinResult is not taken from here.
    if (m_pinEdit->text().isEmpty()) {
        QApplication::beep();
        // Back to the field, whichever control pressed OK.
        m_pinEdit->setFocus(Qt::OtherFocusReason);
        emit emptyPinRefused();
        return;
    }
    // The field is cleared before accept, so the PIN stays only in m_pin until takePin.
    m_pin = m_pinEdit->text();
    m_highRiskRequested = m_highRisk && m_highRisk->isChecked();
    m_pinEdit->clear();
    m_submitted = true;
    accept();
}

QString NativePinDialog::takePin()
{
    QString pin;
    // The swap leaves m_pin empty, so the dialog keeps no copy and a second call returns empty
    // text.
    pin.swap(m_pin);
    return pin;
}

void writeNativeOutcome(NativePinDialog &dialog, int eventFd)
{
    // Any close without a submitted PIN (cancel, window close, Escape) is answered with the cancel
    // event.
    if (!dialog.isSubmitted()) {
        writeCancel(eventFd, EventStyle::Native);
        return;
    }
    QString pin = dialog.takePin();
    QByteArray pinUtf8 = strictUtf8(pin);
    // size() times sizeof(QChar) covers every UTF-16 unit of the PIN.
    orvane::ipc::wipeMemory(pin.data(), std::size_t(pin.size()) * sizeof(QChar));
    pin.clear();
    // A PIN with an unpaired surrogate arrives here empty, and writePinResult sends a cancel for
    // it instead.
    writePinResult(eventFd, pinUtf8, dialog.highRiskRequested(), EventStyle::Native);
}

void runNativePrompt(const std::string &request, int eventFd, const CallerWatch *caller)
{
    NativePinDialog dialog(NativePromptRequest::fromRequestText(request));
    QEventLoop loop;
    // Either the dialog finishing or the caller hanging up ends the wait.
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    if (caller)
        QObject::connect(caller, &CallerWatch::callerGone, &loop, &QEventLoop::quit);
    dialog.present();
    // The loop is entered only when a signal can still end it. A hidden dialog will not emit
    // finished, and a caller already gone has already emitted callerGone.
    if (dialog.isVisible() && !(caller && caller->callerHasGone()))
        loop.exec();
    // Nobody is left to read an answer.
    if (caller && caller->callerHasGone())
        return;
    // Reached after the dialog finished; a dialog closed without a submit writes the cancel event.
    writeNativeOutcome(dialog, eventFd);
}

}  // namespace orvane::pinprompt
