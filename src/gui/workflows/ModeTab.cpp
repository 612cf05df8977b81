/*
 * Draws a mode tab of the left rail and, for the page, the tab of the mode already on show. The
 * constructor gives the skin button one face id in all four bitmap slots. paintEvent lets the base
 * class draw that face, then adds a rounded tint while hovered or pressed and centres the caption
 * over it. PaintCurrent is static and draws onto the page's own painter. Both draw their captions
 * in CaptionFont.
 */
#include "gui/workflows/ModeTab.h"

#include <QPainter>

namespace kestrix {

namespace {

const QColor kCaption(0x22, 0x30, 0x3A);
const QColor kCaptionHover(0x1F, 0x78, 0xD8);
const QColor kHoverTint(0xE3, 0xEF, 0xFC);
const QColor kCurrentFace(0x1F, 0x78, 0xD8);
const QColor kCurrentEdge(0x15, 0x5F, 0xB0);
const QColor kCurrentCaption(0xFF, 0xFF, 0xFF);

QFont CaptionFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

CModeTab::CModeTab(const QString& caption, QWidget* parent)
    : CSkinButtonEx(parent), m_caption(caption) {
    setAccessibleName(caption);
    // The same id in every slot keeps the bitmap unchanged across button states; paintEvent
    // supplies the hover look.
    SetBitmaps(kFaceId, kFaceId, kFaceId, kFaceId);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void CModeTab::PaintCurrent(QPainter& painter, const QRect& place, const QString& caption) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(kCurrentEdge, 1));
    painter.setBrush(kCurrentFace);
    // Insetting by 2.5 puts the 1-pixel pen on pixel centres, so the antialiased edge stays sharp
    // and inside `place`.
    painter.drawRoundedRect(QRectF(place).adjusted(2.5, 2.5, -2.5, -2.5), 5, 5);
    painter.setFont(CaptionFont());
    painter.setPen(kCurrentCaption);
    painter.drawText(place, Qt::AlignCenter, caption);
    painter.restore();
}

void CModeTab::paintEvent(QPaintEvent* event) {
    CSkinButtonEx::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Pressed counts as hover, so the tint stays while the button is held down.
    const bool hover = GetState() == kHover || GetState() == kPressed;
    QRect text = rect();
    if (hover) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(kHoverTint);
        painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 4, 4);
    }
    // The caption moves one pixel down and right while pressed, so the tab looks pushed in.
    if (GetState() == kPressed) text.translate(1, 1);
    painter.setFont(CaptionFont());
    painter.setPen(hover ? kCaptionHover : kCaption);
    painter.drawText(text, Qt::AlignCenter, m_caption);
}

}  // namespace kestrix
