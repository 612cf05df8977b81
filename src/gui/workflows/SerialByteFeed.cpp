#include "gui/workflows/SerialByteFeed.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrix {

struct CSerialByteFeed::Queue {
    // The bytes of one port in a row; a port seldom changes, so a byte costs one byte.
    struct Run {
        uint32_t port;
        std::string bytes;
    };
    std::mutex mutex;
    std::vector<Run> runs;
    size_t queued = 0;
    size_t lost = 0;
    // A drain is on its way to the window thread: later bytes ride along with it.
    bool drainPosted = false;
};

CSerialByteFeed::CSerialByteFeed(Handler handler, QObject* parent, OverrunHandler overrun)
    : QObject(parent),
      m_handler(std::move(handler)),
      m_overrun(std::move(overrun)),
      m_queue(std::make_shared<Queue>()) {}

CSerialByteFeed::~CSerialByteFeed() = default;

CSerialByteFeed::ByteSink CSerialByteFeed::Sink() {
    return [this, queue = m_queue](uint8_t byte, uint32_t port) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->queued >= kMaxQueuedBytes) {
            ++queue->lost;
        } else {
            if (queue->runs.empty() || queue->runs.back().port != port) {
                queue->runs.push_back({port, {}});
            }
            queue->runs.back().bytes.push_back(static_cast<char>(byte));
            ++queue->queued;
        }
        if (queue->drainPosted) return;
        queue->drainPosted = true;
        QMetaObject::invokeMethod(this, &CSerialByteFeed::Drain, Qt::QueuedConnection);
    };
}

void CSerialByteFeed::Drain() {
    std::vector<Queue::Run> runs;
    size_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        runs.swap(m_queue->runs);
        lost = std::exchange(m_queue->lost, 0);
        m_queue->queued = 0;
        m_queue->drainPosted = false;
    }
    for (const Queue::Run& run : runs) {
        for (char byte : run.bytes) m_handler(static_cast<uint8_t>(byte), run.port);
    }
    if (lost > 0 && m_overrun) m_overrun(lost);
}

}  // namespace kestrix
