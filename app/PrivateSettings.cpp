/*
 * Redirects both the native and the INI format, since QSettings keeps a path for each.
 */
#include "PrivateSettings.h"

#include <QSettings>

void KeepSettingsIn(const QString& folder) {
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, folder);
}
