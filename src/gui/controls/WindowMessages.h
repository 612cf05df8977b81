#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace kestrix {

// Window messages exchanged between the main window, its panels and their controls. A message
// is an event with the message number and its two parameters; sending it is a direct call on
// the receiver, posting it queues it on the receiver's event loop.
constexpr int kWmUser = 0x0400;
constexpr int kWmApp = 0x8000;
constexpr int WM_SHOW_PAGE = kWmApp + 100;
constexpr int WM_DEVICE_STATE = kWmUser + 1003;
constexpr int WM_RESET_COLUMN = kWmUser + 1005;
// To a family panel: look for the handheld's port again and reopen it; let the port go; pass
// through upgrade mode into print mode (the RK120 page).
constexpr int WM_RESCAN_PORT = kWmUser + 1000;
constexpr int WM_RELEASE_PORT = kWmUser + 1001;
constexpr int WM_REENTER_PRINT_MODE = kWmUser + 1002;

class CWindowMessageEvent : public QEvent {
  public:
    static QEvent::Type EventType() {
        static const int type = QEvent::registerEventType();
        return static_cast<QEvent::Type>(type);
    }
    CWindowMessageEvent(int message, qintptr wParam, qintptr lParam)
        : QEvent(EventType()), m_message(message), m_wParam(wParam), m_lParam(lParam) {}

    int Message() const { return m_message; }
    qintptr WParam() const { return m_wParam; }
    qintptr LParam() const { return m_lParam; }
    // What the receiver answered (the message's result).
    qintptr m_result = 0;

  private:
    int m_message;
    qintptr m_wParam;
    qintptr m_lParam;
};

// Sends a message and waits for it to be handled; returns the receiver's answer.
inline qintptr SendWindowMessage(QObject* receiver, int message, qintptr wParam, qintptr lParam) {
    if (receiver == nullptr) {
        return 0;
    }
    CWindowMessageEvent event(message, wParam, lParam);
    QCoreApplication::sendEvent(receiver, &event);
    return event.m_result;
}

inline void PostWindowMessage(QObject* receiver, int message, qintptr wParam, qintptr lParam) {
    if (receiver != nullptr) {
        QCoreApplication::postEvent(receiver, new CWindowMessageEvent(message, wParam, lParam));
    }
}

}  // namespace kestrix
