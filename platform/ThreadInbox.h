#pragma once
// Runs closures handed over from any thread on the thread that made the inbox (the window
// thread), in the order they came, each once. The hand-over goes through a mutex and an
// eventfd of the inbox's own rather than through Qt's event queue: a thread checker sees
// those, while Qt's library is not built for it.
//
// One wake-up runs what had been handed over by then, as one batch; what is handed over
// meanwhile waits for the next turn of the event loop, so the windows repaint and take input
// in between. A host that collects its changes within a batch applies them in `OnBatchEnd`.
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

class TThreadInbox : public QObject {
  public:
    explicit TThreadInbox(QObject* parent = nullptr);
    ~TThreadInbox() override;

    // The hand-over itself, usable from any thread and for as long as anyone holds it;
    // what is handed over after the inbox is gone is dropped unrun.
    using TPost = std::function<void(std::function<void()> action)>;
    TPost Poster() const;

    // Called after every batch, on this thread.
    void SetOnBatchEnd(std::function<void()> value) { FBatchEnd = std::move(value); }
    // True while the closures of a batch run.
    bool InBatch() const;

  private:
    struct TShared;
    void Drain();
    std::shared_ptr<TShared> FShared;
    QSocketNotifier* FNotifier;
    std::function<void()> FBatchEnd;
};

} // namespace platform
