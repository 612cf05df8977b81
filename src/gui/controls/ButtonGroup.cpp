#include "gui/controls/ButtonGroup.h"

#include <QColor>
#include <algorithm>

#include "gui/controls/SafeDC.h"

namespace kestrix {

void CButtonGroup::AddItem(int normalId, int pressedId, int hoverId, int left, int top, int right,
                           int bottom, int commandId) {
    m_items.push_back(Item{QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)),
                           {normalId, pressedId, hoverId},
                           commandId});
}

bool CButtonGroup::Contains(const QRect& rect, const QPoint& p) {
    // QRect's right and bottom are the last pixels inside: the exclusive edges of the items.
    return p.x() >= rect.left() && p.x() <= rect.right() && p.y() >= rect.top() &&
           p.y() <= rect.bottom();
}

bool CButtonGroup::IsInColumn(const QPoint& point) const {
    if (m_items.empty()) {
        return false;
    }
    int bottom = m_items.front().rect.bottom() + 1;
    for (const Item& item : m_items) {
        bottom = std::max(bottom, item.rect.bottom() + 1);
    }
    return point.x() >= m_items.front().rect.left() && point.x() < kColumnRight &&
           point.y() >= kColumnTop && point.y() < bottom;
}

int CButtonGroup::HitTest(const QPoint& point) {
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (Contains(m_items[i].rect, point)) {
            m_pressedIndex = static_cast<int>(i);
            return m_pressedIndex;
        }
    }
    return -1;
}

int CButtonGroup::Track(CSafeDC* surface, const QPoint& point, ImageKind kind) {
    if (surface == nullptr) {
        return -1;
    }
    int found = -1;
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (Contains(m_items[i].rect, point)) {
            found = static_cast<int>(i);  // the last one in order counts
        }
    }
    DrawAll(surface);
    if (found >= 0) {
        DrawItemImage(surface, found, kind);
    }
    return found;
}

void CButtonGroup::DrawItemImage(CSafeDC* surface, int index, ImageKind kind) {
    if (surface == nullptr || index < 0 || index >= GetCount()) {
        return;
    }
    const Item& item = m_items[static_cast<size_t>(index)];
    const int id = item.images[kind];
    if (id == 0) {
        return;
    }
    // A bitmap that does not load leaves the rectangle as it was.
    const bool drawn = surface->DrawBitmap(id, item.rect.left(), item.rect.top(),
                                           item.rect.right() + 1, item.rect.bottom() + 1);
    if (drawn && kind != kPressed && m_markedId != 0 && item.commandId == m_markedId) {
        // The skin's accent, as a bar along the item's left edge.
        surface->FillRect(QRect(item.rect.left(), item.rect.top(), kMarkWidth, item.rect.height()),
                          QColor(0x3C, 0x8E, 0xE8));
    }
}

void CButtonGroup::DrawAll(CSafeDC* surface) {
    if (surface == nullptr) {
        return;
    }
    for (int i = 0; i < GetCount(); ++i) {
        if (m_items[static_cast<size_t>(i)].images[kNormal] != 0) {
            DrawItemImage(surface, i, kNormal);
        }
    }
}

void CButtonGroup::RedrawAll(CSafeDC* surface) {
    // Drawing into the off-screen picture asks the owner for no repaint: the owner shows the
    // picture with its next full copy.
    DrawAll(surface);
}

int CButtonGroup::GetCurrentId() const {
    if (m_currentIndex < 0 || m_currentIndex >= GetCount()) {
        return -1;
    }
    return m_items[static_cast<size_t>(m_currentIndex)].commandId;
}

}  // namespace kestrix
