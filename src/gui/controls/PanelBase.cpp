#include "gui/controls/PanelBase.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTimerEvent>

#include "gui/controls/SafeDC.h"

namespace kestrix {

CPanelBase::CPanelBase(int backgroundId, QWidget* owner, PanelHost* host)
    : QWidget(owner), m_backgroundId(backgroundId), m_host(host) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setGeometry(157, 76, 617, 486);
    setMouseTracking(true);
    hide();
}

void CPanelBase::RescanPort() {
    if (m_active) OnRescanPort();
}

void CPanelBase::mouseMoveEvent(QMouseEvent* event) {
    // The pointer is over the panel, not the column: the window draws its column plain again.
    emit PointerOver();
    QWidget::mouseMoveEvent(event);
}

void CPanelBase::enterEvent(QEnterEvent* event) {
    emit PointerOver();
    QWidget::enterEvent(event);
}

void CPanelBase::MoveToScreenRect(const QRect& area) {
    // The owner is a top-level window: its geometry is its client area on the screen.
    const QPoint local = parentWidget() != nullptr
                             ? area.topLeft() - parentWidget()->geometry().topLeft()
                             : area.topLeft();
    setGeometry(QRect(local, area.size()));
}

void CPanelBase::ShowInArea(const QRect& area) {
    MoveToScreenRect(area);
    show();
}

void CPanelBase::StartPanelTimer(int id, int periodMs) {
    for (auto& t : m_timers) {
        if (t->id == id) {
            t->timer.start(periodMs, this);
            return;
        }
    }
    m_timers.push_back(std::make_unique<Timer>());
    m_timers.back()->id = id;
    m_timers.back()->timer.start(periodMs, this);
}

void CPanelBase::StopPanelTimer(int id) {
    for (auto& t : m_timers) {
        if (t->id == id) {
            t->timer.stop();
        }
    }
}

bool CPanelBase::IsPanelTimerActive(int id) const {
    for (const auto& t : m_timers) {
        if (t->id == id) {
            return t->timer.isActive();
        }
    }
    return false;
}

void CPanelBase::timerEvent(QTimerEvent* event) {
    for (auto& t : m_timers) {
        if (t->timer.timerId() == event->timerId()) {
            OnPanelTimer(t->id);
            return;
        }
    }
    QWidget::timerEvent(event);
}

void CPanelBase::paintEvent(QPaintEvent*) {
    // The background goes through one off-screen picture, copied at once.
    CSafeDC dc(this, rect());
    dc.DrawBitmap(GetBackgroundId(), 0, 0, width(), height());
}

void CPanelBase::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape never close or change a panel.
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

}  // namespace kestrix
