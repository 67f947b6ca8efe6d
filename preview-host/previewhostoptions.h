#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

// The command line of the preview host:
//   --file F [--title T] [--borderless --x X --y Y --width W --height H] [--owner-hwnd N] [--child]
//   --probe --file F
// Bounds of any size are taken and held within PreviewBounds' limit; the window later fits
// them into the owner or the screen.
struct PreviewHostOptions
{
    QString file;
    QString title;
    bool borderless = false;
    bool hasBounds = false;
    QRect bounds;
    quintptr ownerWindow = 0;
    bool child = false;
    bool probe = false;

    // Fills `out`; false with the reason in `error` for a command line it cannot use.
    static bool parse(const QStringList &arguments, PreviewHostOptions *out, QString *error);
};

// One bounds line from the application: {"type":"bounds","x":…,"y":…,"width":…,"height":…},
// held within PreviewBounds' limit. False for anything else, or for an empty rectangle.
bool parseBoundsLine(const QByteArray &line, QRect *bounds);
