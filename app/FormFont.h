#pragma once
#include <QFont>

// The windows' font. The design font is rarely installed; the Arial-metric one keeps the
// texts in their places (the wider default sans would run "Resolution:" into the list
// beside it).
inline QFont FormFont() {
    QFont font;
    font.setFamilies({"MS Sans Serif", "Liberation Sans", "Arial", "Helvetica"});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}
