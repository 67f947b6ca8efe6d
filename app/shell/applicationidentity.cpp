/*
 * Copies the organisation name, organisation domain, application name and version from the
 * Deployment constants into QCoreApplication, reading each as Latin-1.
 */
#include "shell/applicationidentity.h"

#include "deployment.h"

#include <QCoreApplication>

void applyApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(Deployment::kOrganisationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(Deployment::kOrganisationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(Deployment::kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(Deployment::kApplicationVersion));
}
