#pragma once

#include <QMouseEvent>
#include <QPoint>
#include <QWidget>

namespace kestrix {

// Moves a frameless window with the pointer: a left-button press starts, moves carry the
// window's frame along, the left button's release ends it.
class CWindowDrag {
  public:
    void Press(const QMouseEvent* event, const QWidget* window) {
        if (event->button() != Qt::LeftButton) return;
        m_dragging = true;
        m_offset = event->globalPosition().toPoint() - window->frameGeometry().topLeft();
    }
    void Move(const QMouseEvent* event, QWidget* window) const {
        if (m_dragging) window->move(event->globalPosition().toPoint() - m_offset);
    }
    void Release(const QMouseEvent* event) {
        if (event->button() == Qt::LeftButton) m_dragging = false;
    }

  private:
    bool m_dragging = false;
    QPoint m_offset;
};

}  // namespace kestrix
