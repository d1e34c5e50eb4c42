#pragma once
// The program keeps no settings between runs, but Qt's own open dialog saves its history,
// last folder and view in the user's settings (QSettings' user scope, "QtProject") when it
// goes away.
#include <QString>

// Puts the user scope of every settings file of the process into `folder` (made when first
// written), so that nothing reaches the user's configuration. Call it before any settings
// object exists: before the application object is made.
void KeepSettingsIn(const QString& folder);
