#include "previewhostoptions.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

bool readInt(const QString &text, int *out)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (ok)
        *out = value;
    return ok;
}

}  // namespace

bool PreviewHostOptions::parse(const QStringList &arguments, PreviewHostOptions *out, QString *error)
{
    PreviewHostOptions options;
    int x = 0, y = 0, width = 0, height = 0;
    int boundValues = 0;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &name = arguments.at(i);
        auto value = [&](QString *target) {
            if (i + 1 >= arguments.size())
                return false;
            *target = arguments.at(++i);
            return true;
        };
        QString text;
        if (name == QLatin1String("--file")) {
            if (!value(&options.file))
                return *error = QStringLiteral("--file needs a path"), false;
        } else if (name == QLatin1String("--title")) {
            if (!value(&options.title))
                return *error = QStringLiteral("--title needs a text"), false;
        } else if (name == QLatin1String("--borderless")) {
            options.borderless = true;
        } else if (name == QLatin1String("--child")) {
            options.child = true;
        } else if (name == QLatin1String("--probe")) {
            options.probe = true;
        } else if (name == QLatin1String("--owner-hwnd")) {
            bool ok = false;
            if (!value(&text) || (options.ownerWindow = quintptr(text.toULongLong(&ok)), !ok))
                return *error = QStringLiteral("--owner-hwnd needs a window number"), false;
        } else if (name == QLatin1String("--x") || name == QLatin1String("--y") || name == QLatin1String("--width")
                   || name == QLatin1String("--height")) {
            int *target = name == QLatin1String("--x") ? &x
                : name == QLatin1String("--y")         ? &y
                : name == QLatin1String("--width")     ? &width
                                                       : &height;
            if (!value(&text) || !readInt(text, target))
                return *error = QStringLiteral("%1 needs a whole number").arg(name), false;
            ++boundValues;
        } else {
            return *error = QStringLiteral("unknown option %1").arg(name), false;
        }
    }
    if (options.file.isEmpty())
        return *error = QStringLiteral("--file is required"), false;
    if (boundValues == 4 && width > 0 && height > 0) {
        options.hasBounds = true;
        options.bounds = QRect(x, y, width, height);
    }
    *out = options;
    return true;
}

bool parseBoundsLine(const QByteArray &line, QRect *bounds)
{
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed());
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    if (object.value(QLatin1String("type")).toString() != QLatin1String("bounds"))
        return false;
    const int width = object.value(QLatin1String("width")).toInt();
    const int height = object.value(QLatin1String("height")).toInt();
    if (width <= 0 || height <= 0 || width > 100000 || height > 100000)
        return false;
    *bounds = QRect(object.value(QLatin1String("x")).toInt(), object.value(QLatin1String("y")).toInt(), width, height);
    return true;
}
