#pragma once

#include <QJsonObject>
#include <QStringList>

// What is wrong with an activation or heartbeat body as the desktop program should send it.
// The stand-in accepts the body either way and records these problems beside it, so tests of
// the desktop side can read them from /__standin/state ("shape_problems").
QStringList activationBodyProblems(const QJsonObject &body);
QStringList heartbeatBodyProblems(const QJsonObject &body);
