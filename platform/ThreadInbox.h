#pragma once
// Runs closures handed over from any thread on the thread that made the inbox (the window
// thread), in the order they came, each once. The hand-over goes through a mutex and an
// eventfd of the inbox's own rather than through Qt's event queue: a thread checker sees
// those, while Qt's library is not built for it.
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

  private:
    struct TShared;
    void Drain();
    std::shared_ptr<TShared> FShared;
    QSocketNotifier* FNotifier;
};

} // namespace platform
