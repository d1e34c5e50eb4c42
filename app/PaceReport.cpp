#include "PaceReport.h"

#include "ImageControl.h"
#include "Main.h"
#include "PageStack.h"
#include "Thumbnails.h"
#include "View.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

double Milliseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

} // namespace

// Watches the run's start and end through "Stop" being enabled and disabled (the window does
// that as a run starts and ends), and the key presses and paints of the viewer.
class TPaceReportFilter : public QObject {
  public:
    TPaceReportFilter(std::FILE* out, TF_Main& mainWindow, TF_View& view)
        : FOut(out), FMain(mainWindow), FView(view) {}
    ~TPaceReportFilter() override { std::fclose(FOut); }

    void CountConsole(const std::string& text) {
        ++FTransfers;
        for (const char c : text)
            FLines += c == '\n';
    }
    void CountPage() {
        ++FPages;
        FLastPage = Milliseconds(CLOCK_REALTIME);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == FMain.B_Stop && event->type() == QEvent::EnabledChange)
            FMain.B_Stop->isEnabled() ? RunStarts() : RunEnds();
        // A key the viewer has a shortcut for comes as its override first.
        else if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
                 static_cast<QKeyEvent*>(event)->key() == Qt::Key_PageDown)
            KeyPressed(static_cast<QKeyEvent*>(event)->timestamp());
        else if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
                 static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down && FView.Stack->On())
            ScrollStep(static_cast<QKeyEvent*>(event)->timestamp());
        else if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
                 IsZoomIn(*static_cast<QKeyEvent*>(event)))
            ZoomPressed(static_cast<QKeyEvent*>(event)->timestamp());
        else if (event->type() == QEvent::Paint && watched == FView.Image &&
                 FZoom != TZoomSeen::None)
            ZoomPainted();
        else if (event->type() == QEvent::Paint && FKeyAt >= 0 && watched->isWidgetType() &&
                 static_cast<QWidget*>(watched)->window() == &FView)
            Painted();
        return false;
    }

  private:
    void RunStarts() {
        FCpuAtStart = Milliseconds(CLOCK_THREAD_CPUTIME_ID);
        FStarted = Milliseconds(CLOCK_REALTIME);
        FPicturesAtStart = FView.Thumbnails->PicturesMade();
        FTransfers = FLines = FPages = 0;
        FLastPage = 0;
    }
    // Idle once the turn of the event loop after the run's end is over: the log has its last
    // text then.
    void RunEnds() {
        const double cpu = Milliseconds(CLOCK_THREAD_CPUTIME_ID) - FCpuAtStart;
        const double ended = Milliseconds(CLOCK_REALTIME);
        QTimer::singleShot(0, this, [this, cpu, ended] {
            // A run stopped for the next action has that one running by now.
            std::fprintf(FOut,
                         "run started_ms=%.1f ended_ms=%.1f idle_ms=%.1f last_page_ms=%.1f "
                         "window_cpu_ms=%.1f idle_cpu_ms=%.1f transfers=%ld lines=%ld pages=%ld "
                         "dpi=%d running=%d pictures=%ld\n",
                         FStarted, ended, Milliseconds(CLOCK_REALTIME), FLastPage, cpu,
                         Milliseconds(CLOCK_THREAD_CPUTIME_ID) - FCpuAtStart, FTransfers, FLines,
                         FPages, FMain.GhostScript->Resolution(), int(FMain.Running()),
                         FView.Thumbnails->PicturesMade() - FPicturesAtStart);
            std::fflush(FOut);
        });
    }
    // The X server stamps its events with its monotonic clock in milliseconds.
    void KeyPressed(unsigned long stamp) {
        if (FKeyAt >= 0)
            return; // the same press on its way to the parents
        const auto now = std::uint32_t(std::uint64_t(Milliseconds(CLOCK_MONOTONIC)));
        FKeyAt = double(std::uint32_t(now - std::uint32_t(stamp)));
        FKeyStamp = Milliseconds(CLOCK_MONOTONIC) - FKeyAt;
    }
    static bool IsZoomIn(const QKeyEvent& key) {
        return (key.key() == Qt::Key_Plus || key.key() == Qt::Key_Equal) &&
               (key.modifiers() & Qt::ControlModifier);
    }
    // Ctrl+Plus: how soon the page shown is painted at its new size, and how soon the page
    // drawn at the new resolution is.
    void ZoomPressed(unsigned long stamp) {
        if (FZoom != TZoomSeen::None)
            return;
        FZoomStamp = Since(stamp);
        FZoom = TZoomSeen::Scaled;
    }
    // Stamped once the paint is over and on the screen: at the next turn of the event loop.
    void ZoomPainted() {
        const bool scaled = FView.Image->Scale() != 1;
        if (FZoom == TZoomSeen::Scaled && scaled) {
            FZoom = TZoomSeen::Sharp;
            QTimer::singleShot(0, this,
                               [this] { FScaledMs = Milliseconds(CLOCK_MONOTONIC) - FZoomStamp; });
        } else if (FZoom == TZoomSeen::Sharp && !scaled) {
            FZoom = TZoomSeen::None;
            QTimer::singleShot(0, this, [this] {
                std::fprintf(FOut, "zoom scaled_ms=%.1f sharp_ms=%.1f\n", FScaledMs,
                             Milliseconds(CLOCK_MONOTONIC) - FZoomStamp);
                std::fflush(FOut);
            });
        }
    }
    // A Down in continuous pages: the window thread's processor time from one press to the
    // next is what the step before cost it (the thread is idle in between), paints and the
    // pages taken from the store as they come into view among it.
    void ScrollStep(unsigned long stamp) {
        if (stamp == FScrollStamp)
            return; // the same press as its override
        FScrollStamp = stamp;
        const double cpu = Milliseconds(CLOCK_THREAD_CPUTIME_ID);
        if (FScrollCpu >= 0) {
            std::fprintf(FOut, "scroll cpu_ms=%.2f page=%d\n", cpu - FScrollCpu,
                         FMain.GhostScript->CurrentPage);
            std::fflush(FOut);
        }
        FScrollCpu = cpu;
    }
    // The moment of an X event on this process's monotonic clock.
    static double Since(unsigned long stamp) {
        const auto now = std::uint32_t(std::uint64_t(Milliseconds(CLOCK_MONOTONIC)));
        return Milliseconds(CLOCK_MONOTONIC) - double(std::uint32_t(now - std::uint32_t(stamp)));
    }
    void Painted() {
        std::fprintf(FOut, "key handled_ms=%.1f painted_ms=%.1f\n", FKeyAt,
                     Milliseconds(CLOCK_MONOTONIC) - FKeyStamp);
        std::fflush(FOut);
        FKeyAt = -1;
    }

    std::FILE* FOut;
    TF_Main& FMain;
    TF_View& FView;
    double FCpuAtStart = 0;
    double FStarted = 0;
    long FPicturesAtStart = 0; // thumbnails made before the run
    double FLastPage = 0;
    long FTransfers = 0, FLines = 0, FPages = 0;
    double FKeyAt = -1; // the last Page Down's wait before it was taken; -1 once painted
    double FKeyStamp = 0;
    enum class TZoomSeen { None, Scaled, Sharp };
    TZoomSeen FZoom = TZoomSeen::None;
    double FZoomStamp = 0;
    double FScaledMs = 0;
    unsigned long FScrollStamp = 0;
    double FScrollCpu = -1;
};

std::unique_ptr<TPaceReport> TPaceReport::FromEnvironment(TF_Main& mainWindow, TF_View& view) {
    const QByteArray path = qgetenv("PSV_PACE_REPORT");
    if (path.isEmpty())
        return nullptr;
    std::FILE* out = std::fopen(path.constData(), "a");
    if (!out)
        return nullptr;
    std::unique_ptr<TPaceReport> report(new TPaceReport);
    report->FFilter = std::make_unique<TPaceReportFilter>(out, mainWindow, view);
    TPaceReportFilter* filter = report->FFilter.get();
    qApp->installEventFilter(filter);
    TGhostScript& gs = *mainWindow.GhostScript;
    const auto counted = [filter](TgsStdioEvent handler) {
        return [filter, handler](std::string& value, int len) {
            filter->CountConsole(value);
            handler(value, len);
        };
    };
    gs.SetOnOutput(counted(gs.OnOutput()));
    gs.SetOnError(counted(gs.OnError()));
    gs.SetOnPageGenerated([filter, handler = gs.OnPageGenerated()](int page) {
        filter->CountPage();
        handler(page);
    });
    return report;
}

TPaceReport::~TPaceReport() {
    qApp->removeEventFilter(FFilter.get());
}
