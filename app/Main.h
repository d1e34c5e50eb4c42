#pragma once
#include "component/GhostScript.h"

#include <QWidget>
#include <memory>
#include <string>

class QFileDialog;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class TReloadWatch;

class TF_Main : public QWidget {
  public:
    TF_Main();
    ~TF_Main() override;

    void Button1Click();
    // The render run over FPsFile; errors go on to the caller. A run the user did not ask
    // for (a reload) leaves the viewer where it is.
    void Render(bool bringToFront = true);
    // Opens `fileName` as a confirmed "Open File" does.
    void OpenFile(const std::string& fileName);
    bool Running() const { return FRunning; }
    bool Finished() const { return FFinished; }
    const std::string& PsFile() const { return FPsFile; }

    void GsInput(std::string& Value, int len);
    void GsOutput(std::string& Value, int len);
    void GsError(std::string& Value, int len);
    void PageGenerated(int Page);
    void ResizeImage(TGhostScript* Sender);

    std::unique_ptr<TGhostScript> GhostScript;

    QWidget* Panel1;
    QPushButton* Button1;
    QSplitter* Splitter1;
    QPlainTextEdit* M_Log;
    QPlainTextEdit* M_Debug;
    QFileDialog* OD;
    // Renders the open file again when it changes on disk.
    TReloadWatch* Reload = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void FormCreate();
    // Every control's enabled state, from whether a run is in progress.
    void UpdateControls();

    std::string FPsFile;
    bool FFinished = false;
    bool FRunning = false;
};

extern TF_Main* F_Main;
