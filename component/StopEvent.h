#pragma once
// An eventfd that turns readable for good once signalled: a stop that a thread waiting in
// poll() beside other descriptors sees at once (an instance's process is killed on it).
class TStopEvent {
  public:
    TStopEvent();
    ~TStopEvent();
    TStopEvent(const TStopEvent&) = delete;
    TStopEvent& operator=(const TStopEvent&) = delete;
    int Fd() const { return FFd; }
    // Any thread, any number of times.
    void Signal();

  private:
    int FFd;
};
