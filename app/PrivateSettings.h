#pragma once
// The program keeps no settings between runs, but Qt's own open dialog saves its history,
// last folder and view in the user's settings (QSettings' user scope, "QtProject") when it
// goes away. While a TPrivateSettings lives, the user scope of every settings file of the
// process lies in a private folder of its own, removed with it, so nothing reaches the
// user's configuration.
#include <QString>
#include <QTemporaryDir>

class TPrivateSettings {
  public:
    // Before any settings object exists: before the application object is made.
    TPrivateSettings();
    TPrivateSettings(const TPrivateSettings&) = delete;
    TPrivateSettings& operator=(const TPrivateSettings&) = delete;

    // The folder the user scope now lies in.
    QString Path() const { return FFolder.path(); }

  private:
    QTemporaryDir FFolder;
};
