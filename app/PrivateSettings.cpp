#include "PrivateSettings.h"

#include <QDir>
#include <QSettings>

TPrivateSettings::TPrivateSettings() : FFolder(QDir::tempPath() + "/psviewer-settings-XXXXXX") {
    // Without the folder the settings go nowhere at all rather than to the user's.
    const QString path = FFolder.isValid() ? FFolder.path() : QString("/nonexistent");
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, path);
}
