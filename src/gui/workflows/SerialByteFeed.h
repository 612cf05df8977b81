#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrix {

// Carries the bytes a port monitor (the core's print link) receives to a handler on this object's
// thread, in order, by queued calls only. The monitor never waits for the handler, so the window
// thread may stop the port (and join its monitor) at any moment without a deadlock; bytes that
// arrive faster than the window handles them are handed over together.
// Every thread of the program and the order locks are taken in: docs/threads.md.
//
// What waits for the window is bounded (kMaxQueuedBytes): a handheld that floods the port
// while the window is held up (a modal dialog, a slow repaint) loses the bytes past the bound,
// and the overrun handler hears how many, once the bytes before them were handed over.
//
// The feed must outlive the monitor thread of every port it was given to (stop the port
// first); bytes still queued when the feed goes are dropped with it.
class CSerialByteFeed : public QObject {
    Q_OBJECT
  public:
    // About 45 s of a port at 57600 baud.
    static constexpr size_t kMaxQueuedBytes = 256 * 1024;

    using Handler = std::function<void(uint8_t byte, uint32_t port)>;
    using OverrunHandler = std::function<void(size_t lostBytes)>;

    explicit CSerialByteFeed(Handler handler, QObject* parent = nullptr,
                             OverrunHandler overrun = {});
    ~CSerialByteFeed() override;

    // The sink to give the monitor: called on its thread, it never waits for the window.
    using ByteSink = std::function<void(uint8_t byte, uint32_t port)>;
    ByteSink Sink();

  private:
    struct Queue;
    void Drain();

    Handler m_handler;
    OverrunHandler m_overrun;
    std::shared_ptr<Queue> m_queue;
};

}  // namespace kestrix
