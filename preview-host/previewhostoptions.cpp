/*
 * Reads the host's command line into options, and parses the bounds lines sent later on standard
 * input. parse walks the arguments left to right, and each option that takes a value consumes the
 * next argument. An unknown or incomplete option ends parsing with a message. Both paths pass
 * their four numbers through PreviewBounds::rectangle and drop an empty result.
 */
#include "previewhostoptions.h"

#include "previewbounds.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Any number is taken; PreviewBounds holds it within its limit.
bool readNumber(const QString &text, double *out)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (ok)
        *out = value;
    return ok;
}

}  // namespace

bool PreviewHostOptions::parse(const QStringList &arguments, PreviewHostOptions *out, QString *error)
{
    // The options are built in a local copy, so out is written only when parsing succeeds.
    PreviewHostOptions options;
    double x = 0, y = 0, width = 0, height = 0;
    int boundValues = 0;
    // Index 0 is the program name.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &name = arguments.at(i);
        // The lambda takes the following argument as the option's value and skips past it. It
        // returns false when the option is the last argument.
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
            // The comma operator first stores the conversion and then tests ok, so non-numeric
            // text is refused.
            if (!value(&text) || (options.ownerWindow = quintptr(text.toULongLong(&ok)), !ok))
                return *error = QStringLiteral("--owner-hwnd needs a window number"), false;
        } else if (name == QLatin1String("--x") || name == QLatin1String("--y") || name == QLatin1String("--width")
                   || name == QLatin1String("--height")) {
            double *target = name == QLatin1String("--x") ? &x
                : name == QLatin1String("--y")         ? &y
                : name == QLatin1String("--width")     ? &width
                                                       : &height;
            if (!value(&text) || !readNumber(text, target))
                return *error = QStringLiteral("%1 needs a number").arg(name), false;
            // This counts the occurrences of the four bounds options; the bounds are used only
            // when the count reaches four.
            ++boundValues;
        } else {
            return *error = QStringLiteral("unknown option %1").arg(name), false;
        }
    }
    if (options.file.isEmpty())
        return *error = QStringLiteral("--file is required"), false;
    const QRect bounds = PreviewBounds::rectangle(x, y, width, height);
    // Bounds are kept only when all four were given and the result is not empty. Otherwise
    // hasBounds stays false and the window picks its own placement.
    if (boundValues == 4 && !bounds.isEmpty()) {
        options.hasBounds = true;
        options.bounds = bounds;
    }
    *out = options;
    return true;
}

bool parseBoundsLine(const QByteArray &line, QRect *bounds)
{
    // Surrounding whitespace, such as a carriage return before the newline, is trimmed first.
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed());
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    if (object.value(QLatin1String("type")).toString() != QLatin1String("bounds"))
        return false;
    // A missing or non-numeric member reads as 0 here.
    const QRect rectangle = PreviewBounds::rectangle(
        object.value(QLatin1String("x")).toDouble(), object.value(QLatin1String("y")).toDouble(),
        object.value(QLatin1String("width")).toDouble(), object.value(QLatin1String("height")).toDouble());
    if (rectangle.isEmpty())
        return false;
    *bounds = rectangle;
    return true;
}
