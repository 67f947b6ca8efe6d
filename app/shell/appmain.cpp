#include "shell/appmain.h"

#include "shell/applicationidentity.h"
#include "shell/comstartup.h"
#include "shell/renderingchoice.h"
#include "base/programexit.h"
#include "shell/signappwindow.h"
#include "shell/singleinstance.h"

#include "bridge/bridgeworkerpools.h"
#include "bridge/previewschemehandler.h"
#include "preview/officeexportqueue.h"
#include "preview/previewsweeper.h"

#include "childlifetime.h"

#include <QAction>
#include <QApplication>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QLockFile>
#include <QMenu>
#include <QMessageBox>
#include <QStringList>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// How long a child still alive after the wind-down gets between SIGTERM and SIGKILL.
constexpr int kLastChildGraceMs = 200;

struct StartArguments
{
    bool tray = false;
    QString protocolLink;
};

StartArguments readArguments(const QStringList &arguments)
{
    StartArguments result;
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("--tray"))
            result.tray = true;
        if (result.protocolLink.isEmpty() && SingleInstance::isProtocolLink(argument))
            result.protocolLink = argument;
    }
    return result;
}

QString redactedArguments(const QStringList &arguments)
{
    QStringList redacted;
    for (const QString &argument : arguments)
        redacted << SingleInstance::redactProtocolUrl(argument);
    return redacted.join(QLatin1Char(' '));
}

// "Išeiti" and the termination signals end the program this one way: every running call is
// told to give up and every child process to end (ProgramExit), then the event loop (and any
// dialog's loop inside it) ends. exit(), not quit(): a quit is refused while a window is shown.
void beginQuit()
{
    ProgramExit::begin();
    // Exports still waiting for their turn never start.
    OfficeExportQueue::instance().cancelAll();
}

void quitProgram()
{
    beginQuit();
    QCoreApplication::exit(0);
}

QMenu *buildTrayMenu(SignAppWindow *window)
{
    auto *menu = new QMenu();
    // Each entry is named by its text; the menu itself by the program.
    menu->setAccessibleName(QObject::tr("Orvane Sign"));
    auto add = [&](const QString &text, void (SignAppWindow::*slot)()) {
        QObject::connect(menu->addAction(text), &QAction::triggered, window, slot);
    };
    add(QObject::tr("Atidaryti Orvane Sign"), &SignAppWindow::showFromTray);
    add(QObject::tr("Aktyvuoti šį kompiuterį"), &SignAppWindow::showActivationWizard);
    add(QObject::tr("Diagnostika"), &SignAppWindow::showDiagnostics);
    add(QObject::tr("Pašalinti išsaugotus PIN"), &SignAppWindow::clearStoredPins);
    add(QObject::tr("Atidaryti PIN aplanką"), &SignAppWindow::openStoredPinFolder);
    add(QObject::tr("Atnaujinti"), &SignAppWindow::reloadWorkspace);
    add(QObject::tr("Tikrinti programos naujinimus"), &SignAppWindow::checkForUpdates);
    menu->addSeparator();
    QObject::connect(menu->addAction(QObject::tr("Išeiti")), &QAction::triggered, qApp, &quitProgram);
    return menu;
}

// SIGTERM, SIGINT and SIGHUP (a session ending, Ctrl+C in a terminal) quit the way "Išeiti" does.
void quitOnTerminationSignals(QObject *owner)
{
    const int descriptor = orvane::process::terminationSignalDescriptor();
    if (descriptor < 0)
        return;
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        while (orvane::process::takeTerminationSignal() != 0) {
        }
        quitProgram();
    });
}

}  // namespace

int runOrvaneSignApp(int argc, char *argv[])
{
    const long comResult = ComStartup::initialize();
    int exitCode = 0;
    {
        RenderingChoice::chooseBeforeApplication();
        PreviewSchemeHandler::registerScheme();
        QApplication application(argc, argv);
        if (comResult < 0) {
            QMessageBox::critical(nullptr, QObject::tr("Orvane Sign"),
                                  QObject::tr("Nepavyko inicijuoti Windows COM STA aplinkos (HRESULT 0x%1).")
                                      .arg(quint32(comResult), 8, 16, QLatin1Char('0')),
                                  QMessageBox::Ok);
            return 2;
        }
        applyApplicationIdentity();
        QApplication::setQuitOnLastWindowClosed(false);

        const QStringList arguments = QCoreApplication::arguments();
        const StartArguments start = readArguments(arguments);

        QLockFile lock(SingleInstance::lockFilePath());
        lock.setStaleLockTime(5000);
        if (!lock.tryLock(0)) {
            SingleInstance::writeHandoffCommand(start.protocolLink);
            return 0;
        }
        SingleInstance::appendSingleInstanceLog(QStringLiteral("primary start args: %1").arg(redactedArguments(arguments)));
        // Old downloads, served copies and leftovers of the previews go, off this thread.
        PreviewSweeper::sweepInBackground();
        quitOnTerminationSignals(&application);

        auto icon = std::make_unique<QIcon>(QStringLiteral(":/qt/qml/Orvane/Sign/brand/orvane-mark.svg"));
        QApplication::setWindowIcon(*icon);

        auto window = std::make_unique<SignAppWindow>();
        std::unique_ptr<QMenu> menu(buildTrayMenu(window.get()));

        auto tray = std::make_unique<QSystemTrayIcon>(*icon, &application);
        tray->setToolTip(QObject::tr("Orvane Sign"));
        tray->setContextMenu(menu.get());
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, window.get(),
                         [w = window.get()](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
                                 w->showFromTray();
                         });
        QObject::connect(window.get(), &SignAppWindow::requestTrayNotification, tray.get(),
                         [t = tray.get()](const QString &title, const QString &message) {
                             t->showMessage(title, message, QSystemTrayIcon::Information, 8000);
                         });
        tray->show();

        auto watcher = std::make_unique<QFileSystemWatcher>(QStringList{SingleInstance::commandsDirectory()});
        SignAppWindow *w = window.get();
        QObject::connect(watcher.get(), &QFileSystemWatcher::directoryChanged, w,
                         [w] { SingleInstance::processHandoffCommands(w); });

        auto sweep = std::make_unique<QTimer>();
        sweep->setInterval(SingleInstance::kSweepIntervalMs);
        QObject::connect(sweep.get(), &QTimer::timeout, w, [w] { SingleInstance::processHandoffCommands(w); });
        sweep->start();

        if (!start.tray || !start.protocolLink.isEmpty())
            window->show();
        if (!start.protocolLink.isEmpty())
            QTimer::singleShot(0, w, [w, link = start.protocolLink] { w->handleProtocolUrl(link); });
        QTimer::singleShot(0, w, [w] { SingleInstance::processHandoffCommands(w); });

        exitCode = QApplication::exec();

        // However the loop ended (an installer start quits too), the same orderly way out.
        beginQuit();
        sweep.reset();
        watcher.reset();
        tray.reset();
        menu.reset();
        window.reset();
        icon.reset();
        // Calls still running have until the quit's deadline; children still alive are ended.
        const bool settled = BridgeWorkerPools::waitForDone(ProgramExit::deadline());
        orvane::process::endTrackedChildren(kLastChildGraceMs);
        lock.unlock();
        if (!settled) {
            // A call stuck past the deadline (a hung file system, a library that never returns)
            // must not keep the program alive: the state files are written whole or not at all,
            // so the process ends without waiting for it.
            qWarning("Orvane Sign: a call did not end within %d ms of quitting; the program ends without it.",
                     ProgramExit::kWindDownMs);
            std::fflush(nullptr);
            ::_exit(exitCode);
        }
    }
    ComStartup::uninitialize();
    return exitCode;
}
