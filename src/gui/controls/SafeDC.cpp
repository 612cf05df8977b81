/*
 * Keeps an off-screen RGB32 picture of one rectangle of a paint device and draws text, skin
 * bitmaps, images and fills into it. Every call takes target coordinates and shifts them by the
 * rectangle's top-left corner. The picture reaches the target through Flush, or through the
 * destructor if it was never flushed. A widget target takes the copy only while it handles its
 * paint event. When no picture could be made, every drawing call returns without drawing, though
 * DrawBitmap still reports whether its bitmap loaded.
 */
#include "gui/controls/SafeDC.h"

#include <QFontDatabase>
#include <QPaintDevice>
#include <QWidget>
#include <QtGlobal>

#include "gui/skin/SkinProvider.h"

namespace kestrix {

namespace {

// A size of zero or less keeps the font's default size; font 1 is built this way and gets its size
// afterwards.
QFont MakeFont(const QString& family, QFont::StyleHint hint, int pixels) {
    QFont f(family);
    f.setStyleHint(hint);
    if (pixels > 0) {
        f.setPixelSize(pixels);
    }
    return f;
}

}  // namespace

CSafeDC::CSafeDC(QPaintDevice* target, const QRect& rect)
    : m_rect(rect),
      m_penColour(255, 255, 0),
      m_brushColour(0, 0, 0),
      m_textColour(255, 255, 0),
      m_target(target) {
    // "System" is the desktop's own face; the second font must show Chinese text; the third is
    // the large fixed-pitch face used for status read-outs.
    m_fonts[0] = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_fonts[1] = MakeFont(QStringLiteral("DejaVu Sans"), QFont::SansSerif, 0);
    // The family list gives the fallback faces in order; the single family passed to MakeFont
    // names only the first.
    m_fonts[1].setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei"),
                            QStringLiteral("Noto Sans CJK SC"),
                            QStringLiteral("Droid Sans Fallback")});
    m_fonts[1].setPixelSize(12);
    m_fonts[2] = MakeFont(QStringLiteral("Courier New"), QFont::Monospace, 30);
    m_fonts[2].setFamilies({QStringLiteral("Courier New"), QStringLiteral("DejaVu Sans Mono")});
    m_font = MakeFont(QStringLiteral("Arial"), QFont::SansSerif, 15);
    m_font.setFamilies({QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    m_font.setWeight(QFont::Normal);

    // Negative sides clamp to zero, so an inverted rectangle makes no picture and no warning:
    // width -5, height 20 gives an empty 0x20 size.
    const QSize size(std::max(0, rect.width()), std::max(0, rect.height()));
    if (!size.isEmpty()) {
        m_picture = QImage(size, QImage::Format_RGB32);
    }
    if (m_picture.isNull()) {
        // Out of drawing memory: go on without an off-screen picture rather than retrying
        // forever; drawing becomes a no-op and nothing is copied.
        if (!size.isEmpty()) {
            qWarning("CSafeDC: no memory for a %dx%d off-screen picture", size.width(),
                     size.height());
        }
        return;
    }
    // A new QImage's pixels are not initialised, so areas nothing draws on are copied as black.
    m_picture.fill(Qt::black);
}

CSafeDC::~CSafeDC() {
    // The picture reaches the target only once: after Flush the destructor copies nothing.
    if (!m_flushed) {
        CopyToTarget();
    }
}

void CSafeDC::Flush() {
    CopyToTarget();
    // Marked flushed even when CopyToTarget returned early (null target, widget not painting), so
    // the destructor does not try again.
    m_flushed = true;
}

void CSafeDC::CopyToTarget() {
    if (m_target == nullptr || m_picture.isNull()) {
        return;
    }
    // A widget can only be painted while it handles its paint event.
    if (m_target->devType() == QInternal::Widget &&
        !static_cast<QWidget*>(m_target)->testAttribute(Qt::WA_WState_InPaintEvent)) {
        return;
    }
    QPainter p(m_target);
    // Picture pixel (0, 0) lands on the rectangle's top-left corner in the target.
    p.drawImage(m_rect.topLeft(), m_picture);
}

void CSafeDC::SelectFontIndex(int index) {
    // Indices outside 0 to 2 leave the current font in place.
    if (index >= 0 && index < static_cast<int>(m_fonts.size())) {
        m_font = m_fonts[static_cast<size_t>(index)];
    }
}

void CSafeDC::DrawTextIn(const QString& text, int left, int top, int right, int bottom,
                         unsigned format) {
    if (m_picture.isNull()) {
        return;
    }
    if (format == 0) {
        format = kDtDefault;
    }
    int align = Qt::AlignLeft;
    // Centre wins when both centre and right are set; with neither, the text is left-aligned.
    if (format & kDtCenter) {
        align = Qt::AlignHCenter;
    } else if (format & kDtRight) {
        align = Qt::AlignRight;
    }
    const bool single = (format & kDtSingleLine) != 0;
    // Vertical centring and bottom placement apply only to a single line; wrapped or multi-line
    // text is always top-aligned.
    if (single && (format & kDtVCenter)) {
        align |= Qt::AlignVCenter;
    } else if (single && (format & kDtBottom)) {
        align |= Qt::AlignBottom;
    } else {
        align |= Qt::AlignTop;
    }
    if (!single && (format & kDtWordBreak)) {
        align |= Qt::TextWordWrap;
    }
    // Right and bottom are exclusive, while a QRect built from two points includes both. With left
    // 60, right 160 and a rectangle starting at x 50, the box covers picture x 10 to 109, 100
    // pixels wide.
    const QRect box =
        QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).translated(-m_rect.topLeft());
    QPainter p(&m_picture);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setFont(m_font);
    p.setPen(m_textColour);
    // The clip keeps long text from spilling outside its box onto neighbouring drawing.
    p.setClipRect(box);
    QString shown = text;
    if (single) {
        // A single line shows embedded newlines as spaces, so elision measures the whole text.
        shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
        if (format & kDtEndEllipsis) {
            shown = p.fontMetrics().elidedText(shown, Qt::ElideRight, box.width());
        }
    }
    p.drawText(box, align, shown);
}

bool CSafeDC::DrawBitmap(int id, int left, int top, int right, int bottom) {
    const QImage bitmap = CSkinProvider::GetInstance().Bitmap(id);
    if (bitmap.isNull()) {
        return false;
    }
    if (m_picture.isNull()) {
        // With no picture there is nothing to draw into, but the id did load, so the answer is
        // still true.
        return true;
    }
    // Unscaled: the source area starts at the bitmap's corner and is never stretched; where the
    // rectangle is larger than the bitmap, the picture keeps its pixels.
    const QRect source(0, 0, std::min(right - left, bitmap.width()),
                       std::min(bottom - top, bitmap.height()));
    if (source.isEmpty()) {
        return true;
    }
    QPainter p(&m_picture);
    p.drawImage(QPoint(left, top) - m_rect.topLeft(), bitmap, source);
    return true;
}

void CSafeDC::DrawImage(const QImage& image, int left, int top) {
    if (m_picture.isNull() || image.isNull()) {
        return;
    }
    QPainter p(&m_picture);
    p.drawImage(QPoint(left, top) - m_rect.topLeft(), image);
}

void CSafeDC::FillRect(const QRect& rect, const QColor& colour) {
    if (m_picture.isNull()) {
        return;
    }
    QPainter p(&m_picture);
    // The fill rectangle is shifted from target into picture coordinates, like every other drawing
    // call.
    p.fillRect(rect.translated(-m_rect.topLeft()), colour);
}

}  // namespace kestrix
