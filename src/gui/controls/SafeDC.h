#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>
#include <array>
#include <memory>

class QPaintDevice;

namespace kestrix {

// Off-screen drawing context: a picture of a rectangle of its target, drawn in the target's
// coordinates and copied to the target in one step, so that a window is composed without
// flicker. Copied on destruction unless it was flushed before.
class CSafeDC {
  public:
    // Windows text-format flags understood by DrawTextIn.
    static constexpr unsigned kDtLeft = 0x0000;
    static constexpr unsigned kDtCenter = 0x0001;
    static constexpr unsigned kDtRight = 0x0002;
    static constexpr unsigned kDtVCenter = 0x0004;
    static constexpr unsigned kDtBottom = 0x0008;
    static constexpr unsigned kDtWordBreak = 0x0010;
    static constexpr unsigned kDtSingleLine = 0x0020;
    static constexpr unsigned kDtEndEllipsis = 0x8000;
    // Format 0: a single line, vertically centred, cut with an ellipsis.
    static constexpr unsigned kDtDefault = kDtSingleLine | kDtVCenter | kDtEndEllipsis;

    // The target may be null (nothing is ever copied then). A widget target is copied only
    // while that widget is being painted; the owner flushes it from its paint handling.
    CSafeDC(QPaintDevice* target, const QRect& rect);
    ~CSafeDC();
    CSafeDC(const CSafeDC&) = delete;
    CSafeDC& operator=(const CSafeDC&) = delete;

    void Flush();
    bool IsFlushed() const { return m_flushed; }

    // Selects font 0 ("System"), 1 (the CJK face) or 2 ("Courier New", 30 px); others ignored.
    void SelectFontIndex(int index);
    void SelectFont(const QFont& font) { m_font = font; }
    QFont CurrentFont() const { return m_font; }

    void SetTextColor(const QColor& colour) { m_textColour = colour; }
    QColor GetTextColor() const { return m_textColour; }

    void DrawTextIn(const QString& text, int left, int top, int right, int bottom, unsigned format);
    // Copies the bitmap of an id unscaled into the rectangle from the bitmap's top-left corner;
    // false (and nothing drawn) for an id that does not load.
    bool DrawBitmap(int id, int left, int top, int right, int bottom);
    // Draws an image unscaled at a point (target coordinates).
    void DrawImage(const QImage& image, int left, int top);
    void FillRect(const QRect& rect, const QColor& colour);

    // The picture, whose pixel (0, 0) is the rectangle's left-top corner.
    const QImage& Picture() const { return m_picture; }
    QRect Rect() const { return m_rect; }
    QPaintDevice* Target() const { return m_target; }

  private:
    void CopyToTarget();

    std::array<QFont, 3> m_fonts;
    QRect m_rect;
    QImage m_picture;
    QFont m_font;
    QColor m_penColour;
    QColor m_brushColour;
    QColor m_textColour;
    bool m_flushed = false;
    QPaintDevice* m_target;
};

}  // namespace kestrix
