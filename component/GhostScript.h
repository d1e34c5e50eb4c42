#pragma once
// TGhostScript runs the interpreter library in this process, captures every page it draws
// into the page store and shows one captured page at a time in the host's bitmap.
#include "gsapi.h"
#include "platform/Bitmap.h"
#include "store/PageStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TGhostScript;
class TPreparedDocument;
class TPrivateTempDir;

// One console transfer: its text (the handler may change it) and the byte count given.
using TgsStdioEvent = std::function<void(std::string& Value, int len)>;
using TgsPageGeneratedEvent = std::function<void(int Page)>;
using TNotifyEvent = std::function<void(TGhostScript* Sender)>;

// Shared by every instance: the callbacks reach the program only through these.
extern TgsStdioEvent InputSlot;
extern TgsStdioEvent OutputSlot;
extern TgsStdioEvent ErrorSlot;
extern TgsPageGeneratedEvent PageGeneratedSlot;
extern TPageStore PageList;
extern int PageCounter;

// "-dDisplayFormat=" with the value for the screen's colour depth.
std::string DisplayFormatArg();
std::string DisplayFormatArg(int screenDepth);

class TGhostScript {
  public:
    // The owner is accepted and not used.
    explicit TGhostScript(void* Owner = nullptr);
    ~TGhostScript();
    TGhostScript(const TGhostScript&) = delete;
    TGhostScript& operator=(const TGhostScript&) = delete;

    void OpenInstance();
    // Reads the file before the instance starts, for the options its kind needs: a
    // compressed file is unpacked, an EPS figure cropped, a landscape document turned.
    void PrepareFile(const std::string& FileName);
    void InitInstance();
    bool RunFile(const std::string& FileName, bool ClearFirst);
    void ExitInstance();
    void CloseInstance();

    bool Active() const { return FInstanceOpen; }
    void SetActive(bool Value);
    int Resolution() const { return FDpi; }
    void SetResolution(int Value);
    platform::TBitmap* ViewBitmap() const { return FTargetBitmap; }
    void SetViewBitmap(platform::TBitmap* Value) { FTargetBitmap = Value; }

    const TgsPageGeneratedEvent& OnPageGenerated() const { return PageGeneratedSlot; }
    void SetOnPageGenerated(TgsPageGeneratedEvent Value) { PageGeneratedSlot = std::move(Value); }
    const TgsStdioEvent& OnInput() const { return InputSlot; }
    void SetOnInput(TgsStdioEvent Value) { InputSlot = std::move(Value); }
    const TgsStdioEvent& OnOutput() const { return OutputSlot; }
    void SetOnOutput(TgsStdioEvent Value) { OutputSlot = std::move(Value); }
    const TgsStdioEvent& OnError() const { return ErrorSlot; }
    void SetOnError(TgsStdioEvent Value) { ErrorSlot = std::move(Value); }
    const TNotifyEvent& OnResizePage() const { return FResizeHandler; }
    void SetOnResizePage(TNotifyEvent Value) { FResizeHandler = std::move(Value); }

    // The private temporary folder of the open instance; empty when there is none.
    std::string TempFolder() const;

    // The argument vector InitInstance hands the library.
    std::vector<std::string> Arguments() const;

    // The most a compressed file may unpack to (the disk's free space bounds it further).
    std::uint64_t UnpackCap() const { return FUnpackCap; }
    void SetUnpackCap(std::uint64_t Value) { FUnpackCap = Value; }

    // Page store.
    void ClearPages();
    std::optional<platform::TBitmap> GetPage(int n) const;
    int PageCount() const;

    // Navigation over the view bitmap.
    void ShowFirstPage();
    void NextPage();
    void PreviousPage();
    void GotoPage(int n);
    int PageWidth() const;
    int PageHeight() const;

    int CurrentPage = 0;

  private:
    void Show();

    TDisplayCallbackV1 FCallback{};
    bool FInstanceOpen = false;
    void* FGsInstance = nullptr;
    std::unique_ptr<TPrivateTempDir> FTempDir;
    std::unique_ptr<TPreparedDocument> FDocument;
    std::uint64_t FUnpackCap;
    int FDpi = 75;
    platform::TBitmap* FTargetBitmap = nullptr;
    TNotifyEvent FResizeHandler;
};

// One render run: the five instance operations over `FileName`, the file read first. On any failure
// the interpreter instance is ended and deleted before the error goes on to the caller.
void RenderRun(TGhostScript& gs, const std::string& FileName);
