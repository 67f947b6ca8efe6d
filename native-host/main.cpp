// orvane-sign-native-host: started by the app without arguments for one request.
#include "nativehost.h"

#include "childlifetime.h"
#include "deployment.h"
#include "frameoutput.h"

#include <QCoreApplication>

#include <csignal>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // Card modules run in this process and may print to standard output: the frames get a
    // descriptor of their own first, and such prints land on standard error.
    const int frameFd = orvane::ipc::takeFrameOutput();
    // A caller that closes the pipe early must not kill the host halfway through a token session.
    std::signal(SIGPIPE, SIG_IGN);
    // The app's end ends the host: its hang-up tells first (nativehost.h), this is the backstop.
    if (!orvane::process::endWithParent())
        return 0;
    QCoreApplication application(argc, argv);
    // The app's identity: stored PINs live in the app's local data folder when LOCALAPPDATA is unset.
    QCoreApplication::setOrganizationName(QString::fromLatin1(Deployment::kOrganisationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(Deployment::kOrganisationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(Deployment::kApplicationName));
    return orvane::nativehost::runNativeHost(STDIN_FILENO, frameFd);
}
