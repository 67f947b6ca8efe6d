// The window's style and its native pages: activation, loading, workspace and error.
#include "shell/signappwindow.h"

#include "base/desktopactions.h"
#include "state/appstate.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace {

const QLatin1String kLogoResource(":/qt/qml/Orvane/Sign/brand/orvane-logo.svg");
const QLatin1String kErrorColour("#B42318");

const char kStyleSheetTemplate[] = R"(
QMainWindow, QWidget { background: %1; color: %2; font-family: "Segoe UI"; font-size: 14px; }
QLabel#Title { font-size: 26px; font-weight: 650; color: %2; }
QLabel#Subtitle { color: %3; font-size: 15px; }
QLabel#ErrorTitle { font-size: 24px; font-weight: 650; color: %5; }
QLineEdit { background: white; border: 1px solid %4; border-radius: 6px; padding: 9px 10px; min-height: 24px; }
QPushButton { background: %1; border: 1px solid %4; border-radius: 6px; padding: 9px 14px; }
QPushButton:hover { background: #EEF5F3; }
QPushButton#Primary { background: %6; color: white; border-color: %6; font-weight: 600; }
QPushButton#Primary:disabled { background: #A9B7B4; border-color: #A9B7B4; }
QFrame#Panel { background: white; border: 1px solid %4; border-radius: 8px; }
QFrame#TopBar { background: white; border-bottom: 1px solid %4; }
QFrame#Panel QLabel { background: transparent; }
)";

// The SVG drawn into the given box with its proportions kept, at the screen's pixel density.
QLabel *logoLabel(int width, int height, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(width, height);
    const qreal ratio = label->devicePixelRatioF();
    QPixmap pixmap(QSize(width, height) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer{QString(kLogoResource)};
    const QSizeF natural = renderer.viewBoxF().size();
    if (renderer.isValid() && !natural.isEmpty()) {
        const QSizeF fitted = natural.scaled(QSizeF(width, height), Qt::KeepAspectRatio);
        const QRectF target(QPointF((width - fitted.width()) / 2, (height - fitted.height()) / 2), fitted);
        QPainter painter(&pixmap);
        renderer.render(&painter, target);
    }
    label->setPixmap(pixmap);
    label->setAccessibleName(QStringLiteral("Orvane Sign"));
    return label;
}

QLabel *textLabel(const QString &objectName, const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    return label;
}

QLabel *titleLabel(const QString &text, QWidget *parent) { return textLabel(QStringLiteral("Title"), text, parent); }

QLabel *subtitleLabel(const QString &text, QWidget *parent)
{
    return textLabel(QStringLiteral("Subtitle"), text, parent);
}

QFrame *panelFrame(QWidget *parent)
{
    auto *panel = new QFrame(parent);
    panel->setObjectName(QStringLiteral("Panel"));
    return panel;
}

// Buttons of the native pages press on Return as well as Space when they have the focus.
QPushButton *pageButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setAutoDefault(true);
    return button;
}

QPushButton *primaryButton(const QString &text, QWidget *parent)
{
    QPushButton *button = pageButton(text, parent);
    button->setObjectName(QStringLiteral("Primary"));
    return button;
}

// The frame shared by the activation and error pages: logo at the top, then the panel
// centred between stretches, with twice the room below it as above.
QVBoxLayout *centredPanelPage(QWidget *page, int spacing, int panelMaximumWidth, QFrame **panelOut)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(42, 38, 42, 38);
    layout->setSpacing(spacing);
    layout->addWidget(logoLabel(210, 56, page));
    layout->addStretch(1);
    QFrame *panel = panelFrame(page);
    panel->setMaximumWidth(panelMaximumWidth);
    auto *row = new QHBoxLayout;
    // The panel takes the room up to its maximum width; the stretches share what is left.
    row->addStretch(1);
    row->addWidget(panel, 1000);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(2);
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(32, 28, 32, 28);
    panelLayout->setSpacing(16);
    *panelOut = panel;
    return panelLayout;
}

}  // namespace

QString SignAppWindow::styleSheetText()
{
    return QString::fromLatin1(kStyleSheetTemplate)
        .arg(QStringLiteral("#F8FAF9"), QStringLiteral("#17252B"), QStringLiteral("#5F716E"),
             QStringLiteral("#D8E2E0"), QString(kErrorColour), QStringLiteral("#0E4751"));
}

QWidget *SignAppWindow::buildActivationPage()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("ActivationPage"));
    QFrame *panel = nullptr;
    QVBoxLayout *content = centredPanelPage(page, 24, 640, &panel);
    content->addWidget(titleLabel(tr("Aktyvuokite Orvane Sign"), panel));
    content->addWidget(subtitleLabel(tr("Įveskite aktyvacijos kodą. Ši native versija naudoja naują vietinę būseną, "
                                        "todėl Electron aktyvacija nėra perkeliama."),
                                     panel));

    m_codeField = new QLineEdit(panel);
    m_codeField->setObjectName(QStringLiteral("ActivationCode"));
    m_codeField->setPlaceholderText(tr("Aktyvacijos kodas"));
    // The placeholder is only a hint: screen readers need the field's own name.
    m_codeField->setAccessibleName(tr("Aktyvacijos kodas"));
    content->addWidget(m_codeField);

    auto *folderRow = new QHBoxLayout;
    m_folderField = new QLineEdit(m_appState->localRoot(), panel);
    m_folderField->setObjectName(QStringLiteral("LocalFolder"));
    m_folderField->setPlaceholderText(tr("Vietinis dokumentų aplankas"));
    m_folderField->setAccessibleName(tr("Vietinis dokumentų aplankas"));
    m_folderField->setCursorPosition(0);
    folderRow->addWidget(m_folderField, 1);
    QPushButton *chooseButton = pageButton(tr("Pasirinkti"), panel);
    chooseButton->setObjectName(QStringLiteral("ChooseFolder"));
    chooseButton->setAccessibleDescription(tr("Vietinis dokumentų aplankas"));
    connect(chooseButton, &QPushButton::clicked, this, &SignAppWindow::chooseLocalFolder);
    folderRow->addWidget(chooseButton);
    content->addLayout(folderRow);

    m_activationStatus = subtitleLabel(QString(), panel);
    m_activationStatus->setStyleSheet(QStringLiteral("color: %1;").arg(kErrorColour));
    m_activationStatus->hide();
    content->addWidget(m_activationStatus);

    m_activateButton = primaryButton(tr("Aktyvuoti"), panel);
    connect(m_activateButton, &QPushButton::clicked, this, &SignAppWindow::startActivation);
    connect(m_codeField, &QLineEdit::returnPressed, this, &SignAppWindow::startActivation);
    connect(m_folderField, &QLineEdit::returnPressed, this, &SignAppWindow::startActivation);
    content->addWidget(m_activateButton);
    return page;
}

QWidget *SignAppWindow::buildLoadingPage()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("LoadingPage"));
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(18);
    layout->addStretch(1);
    layout->addWidget(logoLabel(220, 62, page), 0, Qt::AlignHCenter);
    m_loadingTitle = titleLabel(tr("Ruošiama Orvane Sign"), page);
    m_loadingTitle->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_loadingTitle);
    layout->addStretch(1);
    return page;
}

QWidget *SignAppWindow::buildWorkspacePage()
{
    // The browser itself joins this page the first time the workspace opens.
    m_workspacePage = new QWidget(this);
    m_workspacePage->setObjectName(QStringLiteral("WorkspacePage"));
    auto *layout = new QVBoxLayout(m_workspacePage);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return m_workspacePage;
}

QWidget *SignAppWindow::buildErrorPage()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("ErrorPage"));
    QFrame *panel = nullptr;
    QVBoxLayout *content = centredPanelPage(page, 22, 720, &panel);
    m_errorTitle = textLabel(QStringLiteral("ErrorTitle"), QString(), panel);
    content->addWidget(m_errorTitle);
    m_errorText = subtitleLabel(QString(), panel);
    content->addWidget(m_errorText);
    auto *buttons = new QHBoxLayout;
    m_retryButton = primaryButton(tr("Bandyti dar kartą"), panel);
    connect(m_retryButton, &QPushButton::clicked, this, &SignAppWindow::reloadWorkspace);
    buttons->addWidget(m_retryButton);
    QPushButton *diagnosticsButton = pageButton(tr("Diagnostika"), panel);
    connect(diagnosticsButton, &QPushButton::clicked, this, &SignAppWindow::showDiagnostics);
    buttons->addWidget(diagnosticsButton);
    buttons->addStretch(1);
    content->addLayout(buttons);
    return page;
}

void SignAppWindow::showPage(Page page) { m_pages->setCurrentIndex(int(page)); }

void SignAppWindow::showActivationPage()
{
    showPage(Page::Activation);
    m_codeField->setFocus();
}

void SignAppWindow::showActivationStatus(const QString &text)
{
    m_activationStatus->setText(text);
    m_activationStatus->setVisible(!text.isEmpty());
    describeActivationState(text);
}

// A screen reader speaks the description of the control that has the focus, and that control
// is the code field or the activate button all through an activation: both carry the state
// the status line shows (or, while a request runs, what the disabled button and the wait
// cursor show). Qt sends the change on the accessibility bus.
void SignAppWindow::describeActivationState(const QString &text)
{
    m_codeField->setAccessibleDescription(text);
    m_activateButton->setAccessibleDescription(text);
}

// After a refusal or a failure the code is typed again: the field takes the focus with its
// text selected.
void SignAppWindow::focusCodeFieldForRetry()
{
    m_codeField->setFocus(Qt::OtherFocusReason);
    m_codeField->selectAll();
}

void SignAppWindow::showErrorPage(const QString &title, const QString &text)
{
    m_errorTitle->setText(title);
    m_errorText->setText(text);
    // The focus moves to the retry button, which carries what went wrong for a screen reader.
    m_retryButton->setAccessibleDescription(title + QLatin1Char('\n') + text);
    showPage(Page::Error);
    m_retryButton->setFocus(Qt::OtherFocusReason);
}

void SignAppWindow::chooseLocalFolder()
{
    const QString current = m_folderField->text().trimmed();
    const QString chosen =
        DesktopActions::chooseFolder(tr("Orvane Sign folder"), current.isEmpty() ? m_appState->localRoot() : current);
    if (!chosen.isEmpty())
        m_folderField->setText(chosen);
}
