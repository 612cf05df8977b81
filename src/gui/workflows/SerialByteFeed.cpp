#include "gui/workflows/SerialByteFeed.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/device/Messages.h"

namespace kestrix {

struct CSerialByteFeed::Queue {
    std::mutex mutex;
    std::vector<std::pair<uint8_t, uint32_t>> bytes;
    // A drain is on its way to the window thread: later bytes ride along with it.
    bool drainPosted = false;
};

CSerialByteFeed::CSerialByteFeed(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_queue(std::make_shared<Queue>()) {}

CSerialByteFeed::~CSerialByteFeed() = default;

CSerialByteFeed::PortOwner CSerialByteFeed::Owner() {
    return [this, queue = m_queue](uint32_t message, uint32_t wParam, uint32_t lParam) {
        if (message != WM_SERIAL_BYTE) return;
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->bytes.emplace_back(static_cast<uint8_t>(wParam), lParam);
        if (queue->drainPosted) return;
        queue->drainPosted = true;
        QMetaObject::invokeMethod(this, &CSerialByteFeed::Drain, Qt::QueuedConnection);
    };
}

void CSerialByteFeed::Drain() {
    std::vector<std::pair<uint8_t, uint32_t>> bytes;
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        bytes.swap(m_queue->bytes);
        m_queue->drainPosted = false;
    }
    for (const auto& [byte, port] : bytes) m_handler(byte, port);
}

}  // namespace kestrix
