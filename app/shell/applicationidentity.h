#pragma once

class QCoreApplication;

// Organisation, application name and version of orvane-sign-app: they also decide where
// Qt's standard locations (and so device.json and local.db) are.
void applyApplicationIdentity();
