/*
 * Paints every skin image in code and serves it by integer id. Table builds, once, a map from each
 * id to its pixel size and a painting function; CSkinProvider::Bitmap paints an id on first
 * request and caches the image, while BitmapSize and Has answer from the table without painting,
 * so each entry's size must match what its function draws. The painters share one palette, one
 * font helper, rounded faces and line glyphs. Button faces that need see-through corners are drawn
 * on a magenta key, and id 128 is the program icon loaded from resources instead of painted.
 */
#include "gui/skin/SkinProvider.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <functional>
#include <map>

namespace kestrix {

namespace {

// ---- Palette -------------------------------------------------------------------------------
// One calm palette: a dark slate header, a light neutral work area, one accent for actions and
// one pair of colours for port states. Families of handhelds each carry their own colour.
namespace pal {
const QColor kHeader(0x1E, 0x29, 0x31);
const QColor kHeaderEdge(0x33, 0x44, 0x50);
const QColor kHeaderText(0xF2, 0xF5, 0xF7);
const QColor kHeaderMuted(0x93, 0xA6, 0xB4);
const QColor kBody(0xE8, 0xEC, 0xF0);
const QColor kColumn(0xDD, 0xE3, 0xE9);
const QColor kColumnEdge(0xC4, 0xCD, 0xD5);
const QColor kPanel(0xF4, 0xF6, 0xF8);
const QColor kCard(0xFF, 0xFF, 0xFF);
const QColor kCardEdge(0xD3, 0xDA, 0xE1);
const QColor kText(0x22, 0x30, 0x3A);
const QColor kTextMuted(0x5E, 0x6E, 0x7A);
const QColor kGroup(0x2B, 0x39, 0x44);
const QColor kGroupHover(0x38, 0x4A, 0x57);
const QColor kGroupPressed(0x1B, 0x25, 0x2D);
const QColor kGroupEdge(0x1A, 0x24, 0x2B);
const QColor kItem(0xF7, 0xF9, 0xFA);
const QColor kItemEdge(0xC6, 0xCF, 0xD7);
const QColor kAccent(0x1F, 0x78, 0xD8);
const QColor kAccentLight(0x3C, 0x8E, 0xE8);
const QColor kAccentDark(0x15, 0x5F, 0xB0);
const QColor kAccentTint(0xE3, 0xEF, 0xFC);
const QColor kDisabled(0xD5, 0xDB, 0xE0);
const QColor kDisabledText(0x8E, 0x9A, 0xA4);
// LCD colours of the port strip and digits: ground, lit and unlit segments, and the warning colour
// shown when no device is connected.
const QColor kLcd(0x10, 0x1B, 0x16);
const QColor kLcdOn(0x6F, 0xE8, 0x9A);
const QColor kLcdOff(0x1E, 0x33, 0x27);
const QColor kLcdWarn(0xF0, 0xB0, 0x4A);
// Faces of the close title button: kClose on hover, kCloseDark when pressed.
const QColor kClose(0xC8, 0x45, 0x3E);
const QColor kCloseDark(0x9E, 0x33, 0x2E);
// Families: code readers, the large-screen reader, tyre tools, the programmer.
const QColor kReader(0x2F, 0x6F, 0xB5);
const QColor kLargeReader(0x12, 0x8A, 0x8C);
const QColor kTyre(0xE0, 0x7A, 0x1F);
const QColor kProgrammer(0x7B, 0x4D, 0xB5);
}  // namespace pal

// Listed first in SkinFont's families, so Latin text uses it and characters it lacks come from
// kCjkFace.
constexpr const char* kFace = "DejaVu Sans";
constexpr const char* kCjkFace = "WenQuanYi Micro Hei";

// Pixel size of the panel headings drawn by PanelBackground.
constexpr qreal kHeadingPixels = 18;

// Builds the face every painter uses; pixels are truncated to whole pixels, so 11.5 gives 11 and
// 12.5 gives 12, and weight is a QFont::Weight value carried as int.
QFont SkinFont(qreal pixels, int weight = QFont::Normal) {
    QFont f(kFace);
    // The system's Chinese texts need a CJK face; DejaVu has none.
    f.setFamilies({QString::fromLatin1(kFace), QString::fromLatin1(kCjkFace)});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(static_cast<int>(pixels));
    f.setWeight(static_cast<QFont::Weight>(weight));
    f.setHintingPreference(QFont::PreferFullHinting);
    return f;
}

// Format_RGB32 has no alpha, so every image starts opaque in the fill colour; see-through corners
// exist only through the magenta key.
QImage NewImage(int w, int h, const QColor& fill) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(fill);
    return img;
}

// Sets font and pen on each call and leaves them on the painter for later drawing; the default
// alignment is left and vertically centred.
void Text(QPainter& p, const QRectF& r, const QString& s, const QColor& c, qreal px,
          int weight = QFont::Normal, int align = Qt::AlignLeft | Qt::AlignVCenter) {
    p.setFont(SkinFont(px, weight));
    p.setPen(c);
    p.drawText(r, align, s);
}

// The rectangle is inset by half a pixel so the 1-pixel edge falls on pixel centres and stays
// sharp: QRectF(0, 0, 155, 24) is stroked from 0.5 to 154.5.
void RoundFace(QPainter& p, const QRectF& r, const QColor& fill, const QColor& edge, qreal radius) {
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// Button face on a magenta key: corners outside the rounded shape stay RGB (255, 0, 255) and
// are drawn without smoothing so that no blended pink fringe can reach the screen.
QImage KeyedFace(int w, int h, const QColor& fill, const QColor& edge) {
    // Pure magenta fills whatever the rounded shape leaves uncovered.
    QImage img = NewImage(w, h, QColor(255, 0, 255));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    // The integer rectangle ends at w - 1 and h - 1 so its pen stays inside the image: a 114 x 29
    // face is outlined from pixel 0 to pixel 113.
    p.drawRoundedRect(QRect(0, 0, w - 1, h - 1), 3, 3);
    return img;
}

// ---- Small line glyphs used on buttons ------------------------------------------------------
enum class Glyph {
    Reader,
    Tyre,
    Search,
    Book,
    AutoIdent,
    Close,
    Minimise,
    Print,
    Clear,
    Copy,
    Edit,
    History
};

// Coordinates are fractions of box, so one glyph scales to any size; save and restore leave the
// caller's pen, brush and hints as they were.
void DrawGlyph(QPainter& p, Glyph g, const QRectF& box, const QColor& c, qreal width = 1.5) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const qreal x = box.left(), y = box.top(), w = box.width(), h = box.height();
    switch (g) {
        case Glyph::Reader:
            p.drawRoundedRect(QRectF(x + w * 0.22, y, w * 0.56, h), 2, 2);
            p.drawRect(QRectF(x + w * 0.34, y + h * 0.14, w * 0.32, h * 0.3));
            p.drawPoint(QPointF(x + w * 0.5, y + h * 0.66));
            p.drawLine(QPointF(x + w * 0.38, y + h * 0.82), QPointF(x + w * 0.62, y + h * 0.82));
            break;
        case Glyph::Tyre:
            p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
            p.drawEllipse(box.adjusted(w * 0.3, h * 0.3, -w * 0.3, -h * 0.3));
            break;
        case Glyph::Search:
            p.drawEllipse(QRectF(x + 1, y + 1, w * 0.6, h * 0.6));
            p.drawLine(QPointF(x + w * 0.58, y + h * 0.58), QPointF(x + w - 1, y + h - 1));
            break;
        case Glyph::Book:
            p.drawLine(QPointF(x + w / 2, y + 2), QPointF(x + w / 2, y + h - 1));
            p.drawPolyline(QPolygonF({QPointF(x + w / 2, y + 2), QPointF(x + 1, y + 1),
                                      QPointF(x + 1, y + h - 2), QPointF(x + w / 2, y + h - 1),
                                      QPointF(x + w - 1, y + h - 2), QPointF(x + w - 1, y + 1),
                                      QPointF(x + w / 2, y + 2)}));
            break;
        case Glyph::AutoIdent:
            p.drawEllipse(QPointF(x + w / 2, y + h / 2), 2, 2);
            // Qt angles are sixteenths of a degree: 30 * 16 starts at 30 degrees and 120 * 16
            // sweeps 120, giving two inner arcs facing each other across the dot.
            p.drawArc(QRectF(x + w * 0.15, y + h * 0.15, w * 0.7, h * 0.7), 30 * 16, 120 * 16);
            p.drawArc(QRectF(x + w * 0.15, y + h * 0.15, w * 0.7, h * 0.7), 210 * 16, 120 * 16);
            // The outer pair spans 100 degrees each over the whole box, one more wave on each side
            // of the centre.
            p.drawArc(QRectF(x, y, w, h), 40 * 16, 100 * 16);
            p.drawArc(QRectF(x, y, w, h), 220 * 16, 100 * 16);
            break;
        case Glyph::Close:
            p.drawLine(QPointF(x, y), QPointF(x + w, y + h));
            p.drawLine(QPointF(x + w, y), QPointF(x, y + h));
            break;
        case Glyph::Minimise:
            p.drawLine(QPointF(x, y + h), QPointF(x + w, y + h));
            break;
        case Glyph::Print:
            p.drawRect(QRectF(x + w * 0.25, y, w * 0.5, h * 0.35));
            p.drawRoundedRect(QRectF(x, y + h * 0.35, w, h * 0.4), 1, 1);
            p.drawRect(QRectF(x + w * 0.25, y + h * 0.6, w * 0.5, h * 0.4));
            break;
        case Glyph::Clear:
            p.drawLine(QPointF(x + w * 0.15, y + h * 0.2), QPointF(x + w * 0.85, y + h * 0.2));
            p.drawPolyline(
                QPolygonF({QPointF(x + w * 0.25, y + h * 0.2), QPointF(x + w * 0.32, y + h),
                           QPointF(x + w * 0.68, y + h), QPointF(x + w * 0.75, y + h * 0.2)}));
            p.drawLine(QPointF(x + w * 0.4, y), QPointF(x + w * 0.6, y));
            break;
        case Glyph::Copy:
            p.drawRect(QRectF(x, y, w * 0.65, h * 0.7));
            p.drawRect(QRectF(x + w * 0.35, y + h * 0.3, w * 0.65, h * 0.7));
            break;
        case Glyph::Edit:
            p.drawLine(QPointF(x + w * 0.15, y + h * 0.85), QPointF(x + w * 0.85, y + h * 0.15));
            p.drawLine(QPointF(x + w * 0.1, y + h), QPointF(x + w * 0.3, y + h * 0.95));
            break;
        case Glyph::History:
            // A clock face whose hands point back.
            p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
            // Hands from the centre: one straight up, one down to the left.
            p.drawLine(QPointF(x + w * 0.5, y + h * 0.5), QPointF(x + w * 0.5, y + h * 0.2));
            p.drawLine(QPointF(x + w * 0.5, y + h * 0.5), QPointF(x + w * 0.3, y + h * 0.62));
            break;
    }
    p.restore();
}

// ---- Column buttons ---------------------------------------------------------------------------
enum class Look { Normal, Hover, Pressed };

// Group and page buttons, 155 x 25, spanning the column: dark slate bars with a glyph.
QImage GroupButton(const QString& caption, Glyph glyph, Look look) {
    // Filled with the column colour first so the rounded corners blend into the column instead of
    // a key colour.
    QImage img = NewImage(155, 25, pal::kColumn);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor fill = look == Look::Hover     ? pal::kGroupHover
                        : look == Look::Pressed ? pal::kGroupPressed
                                                : pal::kGroup;
    // The face is 24 pixels tall in a 25-pixel image, leaving one row of column colour as a gap
    // between stacked buttons.
    RoundFace(p, QRectF(0, 0, 155, 24), fill, pal::kGroupEdge, 3);
    // Pressed shifts glyph, caption and accent bar one pixel right and down.
    const qreal off = look == Look::Pressed ? 1 : 0;
    const QColor glyphColour = look == Look::Normal ? pal::kHeaderMuted : QColor(0xBF, 0xDC, 0xFA);
    DrawGlyph(p, glyph, QRectF(11 + off, 6 + off, 12, 12), glyphColour);
    Text(p, QRectF(32 + off, off, 116, 24), caption, pal::kHeaderText, 12, QFont::DemiBold);
    if (look != Look::Normal) {
        // A 3 x 18 accent bar at the left edge marks both hover and pressed.
        p.fillRect(QRectF(0 + off, 3 + off, 3, 18), pal::kAccentLight);
    }
    return img;
}

// Product buttons, 137 x 22, inside the expanded group: light rows with the family colour.
QImage ProductButton(const QString& caption, const QColor& family, Look look) {
    // As with GroupButton, the face is one row shorter than the image, 21 of 22, for a gap between
    // rows.
    QImage img = NewImage(137, 22, pal::kColumn);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    const qreal off = look == Look::Pressed ? 1 : 0;
    QColor fill = pal::kItem, edge = pal::kItemEdge, text = pal::kText;
    if (look == Look::Hover) {
        fill = QColor(0xFF, 0xFF, 0xFF);
        edge = pal::kAccent;
    } else if (look == Look::Pressed) {
        fill = pal::kAccent;
        edge = pal::kAccentDark;
        text = QColor(0xFF, 0xFF, 0xFF);
    }
    RoundFace(p, QRectF(0, 0, 137, 21), fill, edge, 3);
    p.setPen(Qt::NoPen);
    // On the pressed accent fill the family dot is drawn white.
    p.setBrush(look == Look::Pressed ? QColor(0xFF, 0xFF, 0xFF) : family);
    p.drawEllipse(QPointF(14 + off, 10.5 + off), 3.5, 3.5);
    Text(p, QRectF(26 + off, off, 104, 21), caption, text, 11.5, QFont::DemiBold);
    return img;
}

// ---- Title buttons, 19 x 20, over the header band ----------------------------------------------
QImage TitleButton(Glyph glyph, Look look, bool danger) {
    // The normal look is the header colour alone with no face, so the glyph sits on the header
    // band; hover and pressed replace the whole image with a keyed face.
    QImage img = NewImage(19, 20, pal::kHeader);
    if (look != Look::Normal) {
        const QColor fill = danger
                                ? (look == Look::Pressed ? pal::kCloseDark : pal::kClose)
                                : (look == Look::Pressed ? pal::kGroupPressed : pal::kGroupHover);
        // The edge is the fill darkened by 15 percent.
        img = KeyedFace(19, 20, fill, fill.darker(115));
    }
    QPainter p(&img);
    const qreal off = look == Look::Pressed ? 1 : 0;
    const QColor c = look == Look::Normal ? pal::kHeaderMuted : pal::kHeaderText;
    if (glyph == Glyph::Close) {
        DrawGlyph(p, glyph, QRectF(6 + off, 6.5 + off, 7, 7), c, 1.6);
    } else {
        // A zero-height box turns the minimise glyph into one horizontal line at y 12.5, 8 pixels
        // long.
        DrawGlyph(p, glyph, QRectF(5.5 + off, 12.5 + off, 8, 0), c, 1.6);
    }
    return img;
}

// ---- Panel action buttons, 114 x 29 ------------------------------------------------------------
enum class ActionState { Normal, Pressed, Disabled };

// Primary buttons are accent-filled with white text, secondary ones white with accent edge and
// text; Disabled overrides both.
QImage ActionButton(const QString& caption, bool primary, ActionState state) {
    QColor fill, edge, text;
    if (state == ActionState::Disabled) {
        fill = pal::kDisabled;
        edge = QColor(0xC3, 0xCA, 0xD1);
        text = pal::kDisabledText;
    } else if (primary) {
        fill = state == ActionState::Pressed ? pal::kAccentDark : pal::kAccent;
        edge = pal::kAccentDark.darker(110);
        text = QColor(0xFF, 0xFF, 0xFF);
    } else {
        fill = state == ActionState::Pressed ? pal::kAccentTint : QColor(0xFF, 0xFF, 0xFF);
        edge = pal::kAccent;
        text = pal::kAccentDark;
    }
    QImage img = KeyedFace(114, 29, fill, edge);
    QPainter p(&img);
    // KeyedFace paints without antialiasing; only the caption is smoothed here, so the face
    // corners keep the exact key colour.
    p.setRenderHint(QPainter::TextAntialiasing, true);
    const qreal off = state == ActionState::Pressed ? 1 : 0;
    // The caption box spans the whole face and moves with off, so pressed text shifts one pixel as
    // well.
    Text(p, QRectF(off, off, 114, 29), caption, text, 12.5, QFont::DemiBold, Qt::AlignCenter);
    return img;
}

// Small tool buttons of the log view, 35 x 17.
QImage ToolButton(Glyph glyph, int state /* 0 normal 1 hover 2 pressed 3 disabled */) {
    // The state numbers match the ids counting down from each tool's first id in Table: 0 normal,
    // 1 hover, 2 pressed, 3 disabled.
    const QColor fill = state == 1   ? QColor(0xFF, 0xFF, 0xFF)
                        : state == 2 ? pal::kAccentTint
                        : state == 3 ? pal::kDisabled
                                     : pal::kItem;
    const QColor edge = state == 1 || state == 2 ? pal::kAccent : pal::kItemEdge;
    QImage img = KeyedFace(35, 17, fill, edge);
    QPainter p(&img);
    const qreal off = state == 2 ? 1 : 0;
    DrawGlyph(p, glyph, QRectF(12 + off, 3 + off, 11, 11),
              state == 3 ? pal::kDisabledText : pal::kText, 1.3);
    return img;
}

// ---- Port state LCD --------------------------------------------------------------------------
// Seven-segment digit 7 x 10 on the LCD ground; -1 draws a blank cell with unlit segments.
QImage LcdDigit(int digit) {
    // Indexed by digit; bit i of an entry lights seg[i].
    static const int kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    QImage img = NewImage(7, 10, pal::kLcd);
    QPainter p(&img);
    // Any value outside 0..9, such as -1, gives mask 0, so every segment is drawn unlit.
    const int mask = digit >= 0 && digit <= 9 ? kSegments[digit] : 0;
    // Segment rectangles a..g in a 7 x 10 cell.
    const QRect seg[7] = {QRect(2, 0, 3, 1), QRect(5, 1, 1, 3), QRect(5, 5, 1, 3),
                          QRect(2, 8, 3, 1), QRect(1, 5, 1, 3), QRect(1, 1, 1, 3),
                          QRect(2, 4, 3, 1)};
    for (int i = 0; i < 7; ++i) {
        // Every segment is painted, lit or not, so unlit segments still show faintly as on a real
        // display.
        p.fillRect(seg[i], (mask >> i) & 1 ? pal::kLcdOn : pal::kLcdOff);
    }
    return img;
}

// 195 x 17 strip; the port number cells lie at x 128..142 of it.
QImage PortState(bool connected) {
    // Drawn on the header colour with the LCD ground as a rounded face; connected decides the dot
    // and the text colour.
    QImage img = NewImage(195, 17, pal::kHeader);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    RoundFace(p, QRectF(0, 0, 195, 17), pal::kLcd, QColor(0x2C, 0x40, 0x35), 3);
    p.setPen(Qt::NoPen);
    p.setBrush(connected ? pal::kLcdOn : pal::kLcdWarn);
    p.drawEllipse(QPointF(10, 8.5), 3.5, 3.5);
    const QColor c = connected ? pal::kLcdOn : pal::kLcdWarn;
    QFont f("DejaVu Sans Mono");
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(10);
    f.setBold(true);
    p.setFont(f);
    p.setPen(c);
    p.drawText(QRectF(19, 0, 100, 17), Qt::AlignLeft | Qt::AlignVCenter,
               connected ? QStringLiteral("CONNECTED") : QStringLiteral("NO DEVICE"));
    // "COM" is right-aligned to end at x 127, just before the first digit cell.
    p.drawText(QRectF(100, 0, 27, 17), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("COM"));
    // Antialiasing is off so the digit cells are placed without smoothing at their edges.
    p.setRenderHint(QPainter::Antialiasing, false);
    // Two blank 7-pixel cells at x 128 and 135, so the strip shows unlit segments where the port
    // number goes.
    p.drawImage(128, 3, LcdDigit(-1));
    p.drawImage(135, 3, LcdDigit(-1));
    return img;
}

// ---- Window and column backgrounds --------------------------------------------------------------
void DrawWordmark(QPainter& p, int x, int y) {
    // The mark: a stylised wing in two strokes over a rounded tile.
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(pal::kAccent);
    // A 34 x 34 tile with 7-pixel corners at (x, y).
    p.drawRoundedRect(QRectF(x, y, 34, 34), 7, 7);
    QPainterPath wing;
    wing.moveTo(x + 7, y + 24);
    // Two cubic curves out to the tip at (x + 28, y + 8) and back outline the wing; closeSubpath
    // returns to the start.
    wing.cubicTo(x + 13, y + 12, x + 21, y + 8, x + 28, y + 8);
    wing.cubicTo(x + 24, y + 13, x + 21, y + 17, x + 20, y + 24);
    wing.closeSubpath();
    p.setBrush(QColor(0xFF, 0xFF, 0xFF));
    p.drawPath(wing);
    // Alpha 150 makes the dot translucent white over the tile.
    p.setBrush(QColor(0xFF, 0xFF, 0xFF, 150));
    p.drawEllipse(QPointF(x + 25, y + 25), 3, 3);
    // The painter state is restored before the text, which sets its own font and pen.
    p.restore();
    QFont f = SkinFont(23, QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 2.5);
    p.setFont(f);
    p.setPen(pal::kHeaderText);
    // The name starts 46 pixels right of the tile and is raised 4 pixels; the tagline follows at y
    // + 20.
    p.drawText(QRectF(x + 46, y - 4, 200, 28), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("KESTRIX"));
    Text(p, QRectF(x + 47, y + 20, 220, 16), QStringLiteral("Handheld update toolkit"),
         pal::kHeaderMuted, 10.5);
}

// An 800 x 600 window face: a header band with a divider on row 74, the panel area frame, and a
// 23-pixel footer from y 577.
QImage WindowBackground() {
    QImage img = NewImage(800, 600, pal::kBody);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(QRect(0, 0, 800, 75), pal::kHeader);
    p.fillRect(QRect(0, 74, 800, 1), pal::kHeaderEdge);
    DrawWordmark(p, 18, 20);
    // Catalogue version chip: the version text is drawn black at (300, 39, 392, 51).
    Text(p, QRectF(220, 36, 66, 18), QStringLiteral("Catalogue"), pal::kHeaderMuted, 10.5,
         QFont::Normal, Qt::AlignRight | Qt::AlignVCenter);
    // A badge, not a field: a pill in a soft tint with no frame; the text is set centred on it.
    RoundFace(p, QRectF(296, 35, 100, 20), QColor(0xC9, 0xD6, 0xE0), QColor(0xC9, 0xD6, 0xE0), 10);
    // Frame around the panel area (157, 76) - (774, 562).
    p.setPen(QPen(pal::kColumnEdge, 1));
    p.setBrush(pal::kPanel);
    // With a 1-pixel pen the half-pixel origin puts the frame on pixel columns 156 and 774 and
    // rows 75 and 562, the edges the comment above names.
    p.drawRect(QRectF(156.5, 75.5, 618, 487));
    // Footer.
    p.fillRect(QRect(0, 577, 800, 23), QColor(0xDF, 0xE4, 0xE9));
    p.fillRect(QRect(0, 577, 800, 1), pal::kColumnEdge);
    Text(p, QRectF(12, 577, 500, 23),
         QStringLiteral("Firmware and data updates for code readers, tyre tools and programmers"),
         pal::kTextMuted, 10.5);
    Text(p, QRectF(560, 577, 228, 23), QStringLiteral("USB \u00B7 virtual serial port"),
         pal::kTextMuted, 10.5, QFont::Normal, Qt::AlignRight | Qt::AlignVCenter);
    return img;
}

QImage ColumnBackground() {
    QImage img = NewImage(157, 502, pal::kColumn);
    QPainter p(&img);
    // Columns 0..155 are column colour, 156 is a one-pixel edge on the right, and row 0 is the top
    // edge.
    p.fillRect(QRect(156, 0, 1, 502), pal::kColumnEdge);
    p.fillRect(QRect(0, 0, 156, 1), pal::kColumnEdge);
    return img;
}

// Header banner (270 x 52) under the product name; only its upper half shows above the panel.
QImage HeaderBanner() {
    QImage img = NewImage(270, 52, pal::kHeader);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath tab;
    // The rounded rectangle is 60 tall in a 52-tall image, so its lower corners fall off the image
    // and only the top corners are rounded, like a tab.
    tab.addRoundedRect(QRectF(0.5, 0.5, 269, 60), 6, 6);
    p.setPen(QPen(pal::kHeaderEdge, 1));
    p.setBrush(QColor(0x26, 0x33, 0x3D));
    p.drawPath(tab);
    return img;
}

// ---- Panel backgrounds (617 x 486) ----------------------------------------------------------
struct Card {
    // The card's rectangle in panel coordinates.
    QRect rect;
    QString title;
    // A line or two under the title: what the file is for.
    QString note;
};

// The card titles and notes of the upgrade pages.
const QString kBinTitle = QStringLiteral("Firmware image (.bin)");
const QString kAutTitle = QStringLiteral("Data file (.AUT)");
const QString kBinNote = QStringLiteral(
    "The program the handheld runs. The handheld's name and the file are checked before "
    "anything is written.");
const QString kAutNote = QStringLiteral(
    "The handheld's data, written into its data area after the same checks as the firmware "
    "image.");

// Paints a 617 x 486 panel: an optional rail at the left, the title and subtitle when not empty,
// and each card with its accent bar, title and note.
QImage PanelBackground(const QString& title, const QString& subtitle,
                       const std::vector<Card>& cards, int railWidth = 0) {
    QImage img = NewImage(617, 486, pal::kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (railWidth > 0) {
        p.fillRect(QRect(0, 0, railWidth, 486), QColor(0xE4, 0xE9, 0xEE));
        p.fillRect(QRect(railWidth, 0, 1, 486), pal::kCardEdge);
    }
    // Text starts 20 pixels past the rail, or at 52 without one: Rk120Panel's rail of 76 puts the
    // title at x 96.
    const int tx = railWidth > 0 ? railWidth + 20 : 52;
    if (!title.isEmpty()) {
        // Only the heading rectangle's y, width and height are used; its x is replaced by tx.
        Text(p,
             QRectF(tx, CSkinProvider::kHeadingRect.y(), CSkinProvider::kHeadingRect.width(),
                    CSkinProvider::kHeadingRect.height()),
             title, pal::kText, kHeadingPixels, QFont::DemiBold);
    }
    if (!subtitle.isEmpty()) {
        Text(p, QRectF(tx, 50, 520, 36), subtitle, pal::kTextMuted, 11.5, QFont::Normal,
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
    }
    for (const Card& c : cards) {
        RoundFace(p, c.rect, pal::kCard, pal::kCardEdge, 6);
        // The accent bar lies 1 pixel inside the card's left edge, from 10 to 28 pixels below its
        // top.
        p.fillRect(QRectF(c.rect.left() + 1, c.rect.top() + 10, 3, 18), pal::kAccent);
        Text(p, QRectF(c.rect.left() + 20, c.rect.top() + 8, 400, 22), c.title, pal::kText, 12.5,
             QFont::DemiBold);
        if (!c.note.isEmpty()) {
            // The note wraps within the card less 20 pixels on each side: 498 pixels for a
            // 538-wide card.
            Text(p, QRectF(c.rect.left() + 20, c.rect.top() + 33, c.rect.width() - 40, 36), c.note,
                 pal::kTextMuted, 11, QFont::Normal,
                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
        }
    }
    return img;
}

// Numbered steps under a page's last card.
void Steps(QPainter& p, qreal left, qreal top, const std::vector<QString>& steps) {
    Text(p, QRectF(left, top, 300, 20), QStringLiteral("How it goes"), pal::kText, 12.5,
         QFont::DemiBold);
    qreal y = top + 30;
    int n = 1;
    for (const QString& step : steps) {
        p.setPen(Qt::NoPen);
        p.setBrush(pal::kAccent);
        p.drawEllipse(QRectF(left, y, 20, 20));
        // n++ numbers the steps from 1.
        Text(p, QRectF(left, y, 20, 20), QString::number(n++), Qt::white, 11, QFont::DemiBold,
             Qt::AlignCenter);
        Text(p, QRectF(left + 32, y - 1, 440, 40), step, pal::kTextMuted, 11.5, QFont::Normal,
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
        y += 44;
    }
}

// The cards lie around the places of the pages' edits and buttons: the .bin edit at y 183 and
// the .AUT edit at 395 with a data file; without one, the .bin edit at 143 (the tyre tool's
// page) or 183 (the Auto Identify page with a programmer), one card holding either.
QImage GenericPanel(bool withDataFile) {
    // With a data file, two cards; without one, a single card ending at y 266 and the Steps list
    // from y 292 below it.
    if (withDataFile) {
        return PanelBackground(
            QStringLiteral("Firmware update"),
            QStringLiteral("Connect the handheld by USB, choose its files and press Update."),
            {{QRect(52, 100, 538, 166), kBinTitle, kBinNote},
             {QRect(52, 312, 538, 164), kAutTitle, kAutNote}});
    }
    QImage img =
        PanelBackground(QStringLiteral("Firmware update"),
                        QStringLiteral("Connect the tool by USB and choose its firmware image."),
                        {{QRect(52, 100, 538, 166), kBinTitle, QString()}});
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    Steps(p, 56, 292,
          {QStringLiteral("Connect the tool by USB and wait until the header shows it."),
           QStringLiteral("Choose the firmware image with Browse... It is kept for the next "
                          "tool while the program runs."),
           QStringLiteral("Press Update. The tool is asked for its name, then erased, written "
                          "and checked; leave it connected until \"Update done!\".")});
    return img;
}

QImage Rk120Panel(bool printMode) {
    // Print mode has no title or cards: only the 76-pixel rail, a small "Printout" heading and one
    // large card.
    if (printMode) {
        QImage img = PanelBackground(QString(), QString(), {}, 76);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, true);
        Text(p, QRectF(92, 2, 104, 22), QStringLiteral("Printout"), pal::kText, 13,
             QFont::DemiBold);
        // The card spans x 88 to 605 and y 43 to 472.
        RoundFace(p, QRectF(88, 43, 517, 429), pal::kCard, pal::kCardEdge, 4);
        return img;
    }
    // The .bin edit lies at y 200, the .AUT edit at 398.
    return PanelBackground(QStringLiteral("Firmware update"),
                           QStringLiteral("Connect the code reader by USB, then choose its files."),
                           {{QRect(109, 115, 486, 157), kBinTitle, kBinNote},
                            {QRect(109, 313, 486, 159), kAutTitle, kAutNote}},
                           76);
}

// A page that is one card under its title: the trouble codes, the history.
QImage TitledCardPanel(Glyph glyph, const QRectF& glyphBox, qreal glyphPen, const QString& title,
                       const QRectF& card) {
    // The caller gives the card rectangle; the glyph is drawn in the accent colour left of the
    // title at x 38.
    QImage img = NewImage(617, 486, pal::kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    DrawGlyph(p, glyph, glyphBox, pal::kAccent, glyphPen);
    Text(p, QRectF(38, 4, 300, 26), title, pal::kText, 15, QFont::DemiBold);
    RoundFace(p, card, pal::kCard, pal::kCardEdge, 2);
    return img;
}

QImage DtcPanel() {
    return TitledCardPanel(Glyph::Search, QRectF(16, 10, 14, 14), 1.8,
                           QStringLiteral("Trouble-code lookup"), QRectF(15, 39, 602, 442));
}

QImage HistoryPanel() {
    // The card starts under the filter row.
    return TitledCardPanel(Glyph::History, QRectF(16, 10, 15, 15), 1.6,
                           QStringLiteral("Upgrade history"), QRectF(15, 72, 602, 382));
}

// A book glyph beside the heading, a large list card on the left and a tinted help card at the
// right.
QImage ManualPanel() {
    QImage img = NewImage(617, 486, pal::kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    DrawGlyph(p, Glyph::Book, QRectF(35, 22, 16, 14), pal::kAccent, 1.6);
    Text(p, QRectF(60, 16, 400, 26), QStringLiteral("Product manuals"), pal::kText, 17,
         QFont::DemiBold);
    RoundFace(p, QRectF(34, 59, 402, 302), pal::kCard, pal::kCardEdge, 3);
    RoundFace(p, QRectF(454, 59, 140, 150), QColor(0xEA, 0xF2, 0xFB), QColor(0xC9, 0xDC, 0xF0), 6);
    Text(p, QRectF(468, 70, 116, 22), QStringLiteral("How to open"), pal::kAccentDark, 12,
         QFont::DemiBold);
    Text(p, QRectF(468, 96, 116, 110),
         QStringLiteral("Double-click a manual to open it in the viewer your desktop uses for its "
                        "file type."),
         pal::kText, 11, QFont::Normal, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
    return img;
}

// Background of the multiple download dialog (417 x 191) and its action face (114 x 29).
QImage DownloadBackground() {
    // A 30-pixel header band with a divider on row 29, a glyph and the title, then a frame round
    // the whole dialog.
    QImage img = NewImage(417, 191, pal::kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(QRect(0, 0, 417, 30), pal::kHeader);
    p.fillRect(QRect(0, 29, 417, 1), pal::kHeaderEdge);
    DrawGlyph(p, Glyph::Reader, QRectF(12, 7, 16, 16), pal::kHeaderMuted, 1.4);
    Text(p, QRectF(34, 0, 200, 30), QStringLiteral("Firmware update"), pal::kHeaderText, 12.5,
         QFont::DemiBold);
    // The frame: the dialog has no other border.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(pal::kHeaderEdge, 1));
    p.setBrush(Qt::NoBrush);
    // A 416 x 190 integer rectangle with a 1-pixel pen outlines pixels 0..416 by 0..190, the whole
    // 417 x 191 image.
    p.drawRect(QRect(0, 0, 416, 190));
    return img;
}

// A neutral 114 x 29 face, filled with the item colour first so its corners match the face.
QImage PlainFace() {
    QImage img = NewImage(114, 29, pal::kItem);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    RoundFace(p, QRectF(0, 0, 114, 29), pal::kItem, QColor(0xAE, 0xBA, 0xC4), 3);
    return img;
}

QImage ModeTab() {
    QImage img = NewImage(72, 40, QColor(0xE4, 0xE9, 0xEE));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    // A white face inset 2 pixels on every side of the 72 x 40 image, on the rail colour.
    RoundFace(p, QRectF(2, 2, 68, 36), QColor(0xFF, 0xFF, 0xFF), pal::kCardEdge, 5);
    return img;
}

// ---- Product pictures (113 x 155) ------------------------------------------------------------
enum class Shape { Reader, LargeReader, Tyre, Programmer };

// One picture of the table: shape picks the drawing, colour the body, model the caption under it.
struct Picture {
    Shape shape;
    QColor colour;
    QString model;
    int variant;  // small differences in keys and screen so that siblings can be told apart
};

// Draws in the unscaled 113 x 155 card coordinates; large widens the body and the screen.
void DrawReader(QPainter& p, const QColor& c, int variant, bool large) {
    // Body with a screen, a key pad and the vehicle cable leaving at the bottom.
    const QRectF body = large ? QRectF(14, 10, 85, 106) : QRectF(24, 12, 65, 104);
    p.setPen(QPen(c.darker(140), 1.5));
    p.setBrush(c);
    p.drawRoundedRect(body, 9, 9);
    p.setBrush(c.lighter(118));
    p.setPen(Qt::NoPen);
    // The highlight covers the body's upper part: the small reader's 104-pixel body loses 54.08 at
    // the bottom, so it spans y 16 to about 62.
    p.drawRoundedRect(body.adjusted(4, 4, -4, -body.height() * 0.52), 5, 5);
    const QRectF screen = large ? QRectF(21, 17, 71, 48) : QRectF(31, 19, 51, 38);
    p.setBrush(QColor(0x16, 0x23, 0x2C));
    p.setPen(QPen(QColor(0x0D, 0x16, 0x1C), 1));
    p.drawRoundedRect(screen, 2, 2);
    p.setPen(QPen(QColor(0x6F, 0xE8, 0x9A), 1));
    // Three screen lines, the middle one shorter: 0.6 instead of 0.85 of the screen width less 14.
    for (int i = 0; i < 3; ++i) {
        p.drawLine(QPointF(screen.left() + 5, screen.top() + 9 + i * 8),
                   QPointF(screen.left() + 5 + (screen.width() - 14) * (i == 1 ? 0.6 : 0.85),
                           screen.top() + 9 + i * 8));
    }
    // Keys.
    p.setPen(QPen(c.darker(150), 1));
    p.setBrush(QColor(0xF4, 0xF6, 0xF8));
    const qreal cx = body.center().x();
    const qreal ky = large ? 84 : 80;
    // Even variants get a round key with a darker centre, odd ones a pill key; variants 2 and up
    // add a small middle key, so 0..3 give four different key pads.
    if (variant % 2 == 0) {
        p.drawEllipse(QPointF(cx, ky), 9, 9);
        p.setBrush(c.darker(120));
        p.drawEllipse(QPointF(cx, ky), 3.5, 3.5);
    } else {
        p.drawRoundedRect(QRectF(cx - 16, ky - 7, 32, 14), 7, 7);
    }
    p.setBrush(QColor(0xF4, 0xF6, 0xF8));
    p.drawRoundedRect(QRectF(cx - 24, ky + 14, 14, 7), 3, 3);
    p.drawRoundedRect(QRectF(cx + 10, ky + 14, 14, 7), 3, 3);
    if (variant >= 2) {
        p.drawRoundedRect(QRectF(cx - 5, ky + 14, 10, 7), 3, 3);
    }
    // Cable.
    QPainterPath cable;
    // The cable leaves the bottom centre of the body and curves 34 pixels to the left and 12 down.
    cable.moveTo(cx, body.bottom());
    cable.cubicTo(cx, body.bottom() + 10, cx - 30, body.bottom() + 4, cx - 34, body.bottom() + 12);
    p.setPen(QPen(QColor(0x3A, 0x46, 0x50), 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(cable);
}

// The grip outline is wider at the top than the bottom, with rounded corners; variant 0 has two
// rows of keys, any other three.
void DrawTyreTool(QPainter& p, const QColor& c, int variant) {
    // A hand-held sensor tool: antenna head at the top, grip body, screen and keys.
    p.setPen(QPen(c.darker(140), 1.5));
    p.setBrush(QColor(0x3A, 0x46, 0x50));
    p.drawRoundedRect(QRectF(38, 8, 37, 22), 9, 9);
    p.setBrush(c);
    QPainterPath body;
    body.moveTo(30, 26);
    body.lineTo(83, 26);
    body.quadTo(90, 26, 89, 36);
    body.lineTo(84, 112);
    body.quadTo(83, 121, 74, 121);
    body.lineTo(39, 121);
    body.quadTo(30, 121, 29, 112);
    body.lineTo(24, 36);
    body.quadTo(23, 26, 30, 26);
    p.drawPath(body);
    p.setBrush(QColor(0x16, 0x23, 0x2C));
    p.setPen(QPen(QColor(0x0D, 0x16, 0x1C), 1));
    p.drawRoundedRect(QRectF(34, 34, 45, 32), 2, 2);
    // Tyre symbol on the screen.
    p.setPen(QPen(QColor(0xF0, 0xB0, 0x4A), 1.5));
    p.setBrush(Qt::NoBrush);
    // Two rings on the screen's centre draw a tyre.
    p.drawEllipse(QPointF(56.5, 50), 9, 9);
    p.drawEllipse(QPointF(56.5, 50), 4, 4);
    p.setPen(QPen(c.darker(150), 1));
    p.setBrush(QColor(0xF4, 0xF6, 0xF8));
    const int rows = variant == 0 ? 2 : 3;
    for (int r = 0; r < rows; ++r) {
        p.drawRoundedRect(QRectF(37, 76 + r * 12, 16, 8), 3, 3);
        p.drawRoundedRect(QRectF(60, 76 + r * 12, 16, 8), 3, 3);
    }
}

void DrawProgrammer(QPainter& p, const QColor& c) {
    // A compact box with status lights and a vehicle plug on a lead.
    p.setPen(QPen(c.darker(140), 1.5));
    p.setBrush(c);
    // A 69 x 62 body with a lighter top plate holding the lights.
    p.drawRoundedRect(QRectF(22, 26, 69, 62), 8, 8);
    p.setBrush(c.lighter(118));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(27, 31, 59, 22), 4, 4);
    const QColor lights[3] = {QColor(0x6F, 0xE8, 0x9A), QColor(0xF0, 0xB0, 0x4A),
                              QColor(0xFF, 0xFF, 0xFF)};
    // Three lights 16 pixels apart, centred at x 40, 56 and 72.
    for (int i = 0; i < 3; ++i) {
        p.setBrush(lights[i]);
        p.drawEllipse(QPointF(40 + i * 16, 42), 3.5, 3.5);
    }
    p.setBrush(QColor(0xF4, 0xF6, 0xF8));
    p.setPen(QPen(c.darker(150), 1));
    p.drawRoundedRect(QRectF(38, 62, 37, 14), 4, 4);
    p.setPen(QPen(QColor(0x3A, 0x46, 0x50), 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath lead;
    lead.moveTo(56, 88);
    lead.cubicTo(56, 100, 40, 96, 40, 106);
    p.drawPath(lead);
    p.setPen(QPen(QColor(0x2A, 0x34, 0x3C), 1));
    p.setBrush(QColor(0x4A, 0x57, 0x62));
    // A trapezoid plug at the end of the lead, 28 pixels wide at the top and 20 at the bottom.
    QPolygonF plug({QPointF(26, 106), QPointF(54, 106), QPointF(50, 118), QPointF(30, 118)});
    p.drawPolygon(plug);
}

// Pixels kept free above and below the card inside the 155-pixel picture.
constexpr int kPictureTopGap = 14;
constexpr int kPictureBottomGap = 6;

QImage ProductPicture(const Picture& pic) {
    QImage img = NewImage(113, 155, pal::kColumn);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    // The card keeps clear of the column's last button above it and of the footer line below:
    // the picture's place starts where that button ends.
    const qreal scale = (155.0 - kPictureTopGap - kPictureBottomGap) / 155.0;
    p.translate((113.0 - 113.0 * scale) / 2.0, kPictureTopGap);
    p.scale(scale, scale);
    // Drawn at full 113 x 155 in the scaled system, so it lands inside the gaps.
    RoundFace(p, QRectF(0, 0, 113, 155), QColor(0xF7, 0xF9, 0xFA), pal::kColumnEdge, 8);
    // Drawn after the translate and scale, so each shape keeps its unscaled coordinates.
    switch (pic.shape) {
        case Shape::Reader:
            DrawReader(p, pic.colour, pic.variant, false);
            break;
        case Shape::LargeReader:
            DrawReader(p, pic.colour, pic.variant, true);
            break;
        case Shape::Tyre:
            DrawTyreTool(p, pic.colour, pic.variant);
            break;
        case Shape::Programmer:
            DrawProgrammer(p, pic.colour);
            break;
    }
    // A divider under the drawing at y 128, with the model name centred in the 24 pixels below it.
    p.fillRect(QRectF(1, 128, 111, 1), pal::kColumnEdge);
    Text(p, QRectF(0, 129, 113, 24), pic.model, pal::kText, 13, QFont::Bold, Qt::AlignCenter);
    return img;
}

// ---- The table of every id ----------------------------------------------------------------
struct Entry {
    // size is what BitmapSize reports without painting, so paint must produce an image of that
    // size.
    QSize size;
    std::function<QImage()> paint;
};

// Built once, on first call, as a function-local static, which C++ initialises exactly once; the
// painting functions run only when Bitmap asks for their id.
const std::map<int, Entry>& Table() {
    static const std::map<int, Entry> table = [] {
        std::map<int, Entry> t;
        // emplace keeps the first entry for an id and ignores a later add with the same id, so a
        // repeated id keeps the earlier image.
        auto add = [&t](int id, int w, int h, std::function<QImage()> f) {
            t.emplace(id, Entry{QSize(w, h), std::move(f)});
        };
        // Window, column, banner.
        add(325, 800, 600, WindowBackground);
        add(453, 157, 502, ColumnBackground);
        add(502, 270, 52, HeaderBanner);
        // Title buttons: close 386/384/385, minimise 392/390/391 (normal, hover, pressed).
        add(386, 19, 20, [] { return TitleButton(Glyph::Close, Look::Normal, true); });
        add(384, 19, 20, [] { return TitleButton(Glyph::Close, Look::Hover, true); });
        add(385, 19, 20, [] { return TitleButton(Glyph::Close, Look::Pressed, true); });
        add(392, 19, 20, [] { return TitleButton(Glyph::Minimise, Look::Normal, false); });
        add(390, 19, 20, [] { return TitleButton(Glyph::Minimise, Look::Hover, false); });
        add(391, 19, 20, [] { return TitleButton(Glyph::Minimise, Look::Pressed, false); });
        // Group and page buttons: normal, pressed, hover.
        struct Group {
            int normal, pressed, hover;
            const char* caption;
            Glyph glyph;
        };
        // Each group lists its ids as normal, pressed, hover, the order of the three adds below.
        const Group groups[] = {{306, 308, 307, "Code Readers", Glyph::Reader},
                                {351, 353, 354, "Tyre Tools", Glyph::Tyre},
                                {311, 313, 312, "Trouble Codes", Glyph::Search},
                                {298, 300, 299, "Manuals", Glyph::Book},
                                {530, 532, 531, "History", Glyph::History},
                                {499, 501, 500, "Auto Identify", Glyph::AutoIdent}};
        for (const Group& g : groups) {
            // caption and glyph are captured by value, so each lambda keeps its own copies after
            // the loop moves on.
            const QString caption = QString::fromLatin1(g.caption);
            const Glyph glyph = g.glyph;
            add(g.normal, 155, 25, [=] { return GroupButton(caption, glyph, Look::Normal); });
            add(g.pressed, 155, 25, [=] { return GroupButton(caption, glyph, Look::Pressed); });
            add(g.hover, 155, 25, [=] { return GroupButton(caption, glyph, Look::Hover); });
        }
        // Product buttons: normal, pressed, hover.
        struct Product {
            int normal, pressed, hover;
            const char* caption;
            QColor family;
        };
        // Product ids come in the same normal, pressed, hover order; the family colour becomes the
        // dot on the button.
        const Product products[] = {
            {276, 275, 274, "RK110", pal::kReader}, {280, 279, 278, "RK120", pal::kReader},
            {288, 287, 286, "RK130", pal::kReader}, {284, 283, 282, "RK125", pal::kReader},
            {292, 291, 290, "RK135", pal::kReader}, {438, 436, 437, "VN260", pal::kLargeReader},
            {474, 475, 473, "RK115", pal::kReader}, {479, 480, 478, "RK140", pal::kReader},
            {484, 485, 483, "RK145", pal::kReader}, {489, 490, 488, "RK160", pal::kReader},
            {444, 442, 443, "PQ310", pal::kTyre},   {445, 447, 448, "PQ340", pal::kTyre},
            {454, 457, 459, "PQ380", pal::kTyre},   {470, 467, 466, "KORA", pal::kProgrammer}};
        for (const Product& pr : products) {
            const QString caption = QString::fromLatin1(pr.caption);
            const QColor family = pr.family;
            add(pr.normal, 137, 22, [=] { return ProductButton(caption, family, Look::Normal); });
            add(pr.pressed, 137, 22, [=] { return ProductButton(caption, family, Look::Pressed); });
            add(pr.hover, 137, 22, [=] { return ProductButton(caption, family, Look::Hover); });
        }
        // Product pictures.
        const std::pair<int, Picture> pictures[] = {
            {451, {Shape::Reader, pal::kReader, "RK110", 0}},
            {471, {Shape::Reader, pal::kReader, "RK115", 1}},
            {476, {Shape::Reader, pal::kReader.darker(115), "RK140", 2}},
            {481, {Shape::Reader, pal::kReader.darker(115), "RK145", 3}},
            {486, {Shape::LargeReader, pal::kReader.darker(125), "RK160", 2}},
            {344, {Shape::Reader, pal::kReader.lighter(112), "RK120", 0}},
            {345, {Shape::Reader, pal::kReader.lighter(112), "RK125", 1}},
            {346, {Shape::Reader, pal::kReader.lighter(112), "RK130", 2}},
            {347, {Shape::Reader, pal::kReader.lighter(112), "RK135", 3}},
            {343, {Shape::LargeReader, pal::kLargeReader, "VN260", 0}},
            {449, {Shape::Tyre, pal::kTyre, "PQ310", 0}},
            {450, {Shape::Tyre, pal::kTyre.darker(112), "PQ340", 1}},
            {340, {Shape::Tyre, pal::kTyre.darker(125), "PQ380", 2}},
            {461, {Shape::Programmer, pal::kProgrammer, "KORA", 0}}};
        // The array lives only while the table is built, so each painter captures its own copy of
        // the Picture.
        for (const auto& [id, pic] : pictures) {
            const Picture copy = pic;
            add(id, 113, 155, [copy] { return ProductPicture(copy); });
        }
        // Panel backgrounds.
        add(314, 617, 486, [] { return GenericPanel(true); });
        add(431, 617, 486, [] { return GenericPanel(false); });
        add(316, 617, 486, [] { return Rk120Panel(false); });
        add(315, 617, 486, [] { return Rk120Panel(true); });
        add(317, 617, 486, DtcPanel);
        add(318, 617, 486, ManualPanel);
        add(319, 617, 486, HistoryPanel);
        // Panel buttons: Update 263 (normal, hover) / 265 pressed / 264 disabled; Browse 378 /
        // 376 pressed / 375 disabled.
        add(263, 114, 29, [] { return ActionButton("Update", true, ActionState::Normal); });
        add(265, 114, 29, [] { return ActionButton("Update", true, ActionState::Pressed); });
        add(264, 114, 29, [] { return ActionButton("Update", true, ActionState::Disabled); });
        add(378, 114, 29, [] { return ActionButton("Browse...", false, ActionState::Normal); });
        add(376, 114, 29, [] { return ActionButton("Browse...", false, ActionState::Pressed); });
        add(375, 114, 29, [] { return ActionButton("Browse...", false, ActionState::Disabled); });
        // Log view tools, each normal, hover, pressed, disabled: print 396..393, clear 400..397,
        // copy 404..401, edit 408..405.
        const std::pair<int, Glyph> tools[] = {
            {396, Glyph::Print}, {400, Glyph::Clear}, {404, Glyph::Copy}, {408, Glyph::Edit}};
        // For each tool the ids count down from the first: Print gives 396 normal, 395 hover, 394
        // pressed and 393 disabled, matching ToolButton's states 0..3.
        for (const auto& [first, glyph] : tools) {
            for (int s = 0; s < 4; ++s) {
                const Glyph gl = glyph;
                add(first - s, 35, 17, [gl, s] { return ToolButton(gl, s); });
            }
        }
        add(411, 72, 40, ModeTab);
        // Port state strip and LCD digits: 362..371 are 0..9, 372 is the blank tens cell.
        add(360, 195, 17, [] { return PortState(true); });
        add(361, 195, 17, [] { return PortState(false); });
        // 362 + d gives 362 for 0 up to 371 for 9.
        for (int d = 0; d <= 9; ++d) {
            add(362 + d, 7, 10, [d] { return LcdDigit(d); });
        }
        add(372, 7, 10, [] { return LcdDigit(-1); });
        // Multiple download dialog.
        add(373, 417, 191, DownloadBackground);
        add(159, 114, 29, PlainFace);
        return t;
    }();
    return table;
}

}  // namespace

// One provider for the program, created on first use; its cache lasts as long as the program.
CSkinProvider& CSkinProvider::GetInstance() {
    static CSkinProvider instance;
    return instance;
}

// Returns the cached image when the id was painted before; otherwise paints it from the table and
// keeps it. QImage is implicitly shared, so the returned image shares pixels with the cached one
// until either is written.
QImage CSkinProvider::Bitmap(int id) {
    // Id 128 is neither cached nor in the table: every call loads and scales the icon again,
    // always at 32 pixels.
    if (id == 128) {
        return ProgramIcon(32);
    }
    auto cached = m_cache.find(id);
    if (cached != m_cache.end()) {
        return cached->second;
    }
    const auto& table = Table();
    auto it = table.find(id);
    // An unknown id gives a null QImage and is not cached, so each request for it searches the
    // table again.
    if (it == table.end()) {
        return {};
    }
    QImage img = it->second.paint();
    m_cache.emplace(id, img);
    return img;
}

// Answers from the table without painting; an unknown id gives the invalid QSize(), -1 by -1.
QSize CSkinProvider::BitmapSize(int id) const {
    if (id == 128) {
        return QSize(32, 32);
    }
    const auto& table = Table();
    auto it = table.find(id);
    return it == table.end() ? QSize() : it->second.size;
}

// True for id 128 and each id in the table, false for any other.
bool CSkinProvider::Has(int id) const {
    return BitmapSize(id).isValid();
}

QFont CSkinProvider::Font(qreal pixels, int weight) {
    return SkinFont(pixels, weight);
}

// QColor::name gives "#rrggbb", so the style sets the panel colour as background and the text
// colour as foreground.
QString CSkinProvider::HeadingStyle() {
    return QStringLiteral("background: %1; color: %2;").arg(pal::kPanel.name(), pal::kText.name());
}

// Returns an edge x edge ARGB32 premultiplied image from the kestrix-*.png files under :/skin.
QImage CSkinProvider::ProgramIcon(int edge) {
    // The build draws the icon at several sizes (kestrix-<edge>.png): the smallest one at least
    // as large as asked is taken, so a size drawn exactly stays crisp and others only shrink.
    QImage best;
    const QDir icons(QStringLiteral(":/skin"), QStringLiteral("kestrix-*.png"));
    for (const QString& name : icons.entryList()) {
        QImage img(icons.filePath(name));
        // A file that fails to load is skipped.
        if (img.isNull()) continue;
        const bool fits = img.width() >= edge;
        const bool bestFits = !best.isNull() && best.width() >= edge;
        // The first loaded image starts as best; a fitting image replaces a best that does not fit
        // or a larger fitting one; while nothing fits, a larger image replaces a smaller. With 16,
        // 32 and 48-pixel files, 24 picks 32 and 64 picks 48, which is then enlarged.
        if (best.isNull() || (fits && (!bestFits || img.width() < best.width())) ||
            (!fits && !bestFits && img.width() > best.width())) {
            best = img;
        }
    }
    // With no loadable icon a fully transparent square of the asked size is returned, never a null
    // image.
    if (best.isNull()) {
        QImage empty(edge, edge, QImage::Format_ARGB32_Premultiplied);
        empty.fill(Qt::transparent);
        return empty;
    }
    // An exact size is only converted, not scaled.
    if (best.width() == edge) return best.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // KeepAspectRatio keeps a non-square source inside edge x edge, so the result can be shorter
    // than edge in one direction.
    return best.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace kestrix
