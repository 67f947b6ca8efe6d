#pragma once

#include <QString>

// An "orvanesign://activate?code=…&workspace=…&api_base=…" link, as a browser or the shell
// hands it over. Pure function of the text (and the trusted-origin rule), so it can be fuzzed.
struct ActivationLink
{
    bool ok = false;
    QString code;
    QString workspace;
    QString apiBase;
    QString errorCode;
};

ActivationLink parseActivationLink(const QString &link);
