#pragma once

#include <QPoint>
#include <QRect>
#include <vector>

class QWidget;

namespace kestrix {

class CSafeDC;

// A windowless column of bitmap items that its owner draws into its own off-screen picture and
// hit-tests itself. The group only draws and answers; the owner decides what a click means.
class CButtonGroup {
  public:
    enum ImageKind { kNormal = 0, kPressed = 1, kHover = 2 };
    // The column's fixed right edge and top, independent of the items.
    static constexpr int kColumnRight = 155;
    static constexpr int kColumnTop = 75;

    struct Item {
        QRect rect;  // left/top inclusive, right/bottom exclusive (see Contains)
        int images[3];
        int commandId;
    };

    CButtonGroup() = default;

    // rect is (left, top, right, bottom) with right and bottom exclusive.
    void AddItem(int normalId, int pressedId, int hoverId, int left, int top, int right, int bottom,
                 int commandId);
    void Clear() { m_items.clear(); }
    void SetOwner(QWidget* owner) { m_owner = owner; }

    bool IsInColumn(const QPoint& point) const;
    int HitTest(const QPoint& point);
    int Track(CSafeDC* surface, const QPoint& point, ImageKind kind);
    void DrawItemImage(CSafeDC* surface, int index, ImageKind kind);
    void DrawAll(CSafeDC* surface);
    void RedrawAll(CSafeDC* surface);

    // The item's rectangle as a QRect (right and bottom inclusive in Qt's sense).
    QRect GetItemRect(int index) const { return m_items[static_cast<size_t>(index)].rect; }
    int GetPressedIndex() const { return m_pressedIndex; }
    void SetHoverIndex(int index) { m_hoverIndex = index; }
    int GetHoverIndex() const { return m_hoverIndex; }
    void SetCurrentIndex(int index) { m_currentIndex = index; }
    int GetCurrentIndex() const { return m_currentIndex; }
    int GetCurrentId() const;
    int GetCount() const { return static_cast<int>(m_items.size()); }
    // The item of the product or page on show carries a mark in its normal and hover images,
    // so the column tells where the user is; 0 marks nothing.
    void SetMarkedId(int commandId) { m_markedId = commandId; }
    int GetMarkedId() const { return m_markedId; }
    static constexpr int kMarkWidth = 4;
    const Item& GetItem(int index) const { return m_items[static_cast<size_t>(index)]; }

  private:
    static bool Contains(const QRect& rect, const QPoint& p);

    int m_currentIndex = 1;
    int m_pressedIndex = 1;
    int m_hoverIndex = -1;
    int m_markedId = 0;
    std::vector<Item> m_items;
    QWidget* m_owner = nullptr;
};

}  // namespace kestrix
