/*
 * Draws a push button by hand in three layers: a background, a bitmap face with its key colour cut
 * out, and a caption on top. The background is either a colour that follows pointer and focus, or
 * a picture of the parent grabbed once and cached. SetBitmaps builds the over and away faces
 * through MakeFace, and paintEvent uses the away face only while the pointer is neither over the
 * button nor pressing it. Mouse, leave, focus, enable and activation events keep m_pointerOver
 * true only while the pointer hovers; each change repaints once. Moves and leaves also go out as
 * PointerNotice with the control id.
 */
#include "gui/controls/ButtonST.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include "gui/skin/SkinProvider.h"

namespace kestrix {

namespace {
constexpr int kFaceMargin = 3;
}

CButtonST::CButtonST(QWidget* parent) : QPushButton(parent) {
    const QColor face = palette().color(QPalette::Button);
    const QColor text = palette().color(QPalette::ButtonText);
    // All three backgrounds start as the palette's button face and all three foregrounds as its
    // button text, so until SetColor is called every state looks the same.
    m_colours = {face, text, face, text, face, text};
    setMouseTracking(true);
    m_grabParent = [this]() -> QImage {
        QWidget* p = parentWidget();
        if (p == nullptr) {
            return {};
        }
        // The parent's own picture under the button, without its child controls.
        QImage picture(size(), QImage::Format_RGB32);
        // The fill shows wherever render paints nothing. geometry() is in the parent's
        // coordinates, so the region is the parent's area under the button, drawn at the picture's
        // origin; only the window background is asked for, not children.
        picture.fill(m_colours[kBkOut]);
        p->render(&picture, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
        return picture;
    };
}

int CButtonST::SetColor(int index, const QColor& colour, bool repaint) {
    // An index outside 0..5 returns 3 and changes no colour.
    if (index < 0 || index >= kMaxColours) {
        return kResultInvalidIndex;
    }
    m_colours[static_cast<size_t>(index)] = colour;
    if (repaint) {
        update();
    }
    return kResultOk;
}

int CButtonST::MakeFace(Face& face, const QImage& image, QRgb key) {
    if (image.isNull() || image.size().isEmpty()) {
        return kResultNoSize;
    }
    // RGB32 pixels always carry alpha 0xFF, so the key gets the same alpha to compare equal;
    // 0x00FF00FF becomes 0xFFFF00FF.
    face.key = key | 0xFF000000u;
    face.image = image.convertToFormat(QImage::Format_RGB32);
    // With MaskInColor a mask bit is 1 exactly where the pixel equals the key; paintEvent reads
    // those bits to make the pixels see-through.
    face.mask = face.image.createMaskFromColor(face.key, Qt::MaskInColor);
    if (face.mask.isNull()) {
        // On failure the face is left empty, so IsEmpty reports it as absent.
        face = Face{};
        return kResultNoMask;
    }
    for (int y = 0; y < face.image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(face.image.scanLine(y));
        for (int x = 0; x < face.image.width(); ++x) {
            if ((line[x] | 0xFF000000u) == face.key) {
                line[x] = 0xFF000000u;
            }
        }
    }
    return kResultOk;
}

void CButtonST::FreeFaces() {
    m_over = Face{};
    m_away = Face{};
}

int CButtonST::SetBitmaps(const QImage& over, QRgb overKey, const QImage& away, QRgb awayKey) {
    // Both faces are dropped first, so on any failure the button ends with no face at all rather
    // than a mix of old and new ones.
    FreeFaces();
    int result = MakeFace(m_over, over, overKey);
    // A null away image is not an error; it leaves the away face empty. A null over image returns
    // 1.
    if (result == kResultOk && !away.isNull()) {
        result = MakeFace(m_away, away, awayKey);
    }
    if (result != kResultOk) {
        FreeFaces();
    }
    update();
    return result;
}

int CButtonST::SetBitmaps(int overId, QRgb overKey, int awayId, QRgb awayKey) {
    auto& skin = CSkinProvider::GetInstance();
    // Id 0 gives a null image, which the image overload treats as no away face.
    return SetBitmaps(skin.Bitmap(overId), overKey, awayId != 0 ? skin.Bitmap(awayId) : QImage(),
                      awayKey);
}

void CButtonST::DrawTransparent(bool on, bool repaint) {
    m_drawTransparent = on;
    // Dropping the cache makes the next paint grab the parent again.
    m_cachedBackground = QImage();
    if (repaint) {
        update();
    }
}

void CButtonST::paintEvent(QPaintEvent*) {
    const bool pressed = isDown();
    const bool focused = hasFocus();
    const bool disabled = !isEnabled();
    const QRect client = rect();

    if (m_drawTransparent && m_cachedBackground.isNull()) {
        // Taken once; kept until the colours change or transparency is set again.
        m_cachedBackground = m_grabParent ? m_grabParent() : QImage();
        // No parent or a failed grab falls back to a plain fill in the kBkOut colour, so the cache
        // is never left null while transparent.
        if (m_cachedBackground.isNull()) {
            m_cachedBackground = QImage(client.size(), QImage::Format_RGB32);
            m_cachedBackground.fill(m_colours[kBkOut]);
        }
    }
    QPainter p(this);
    const bool lit = m_pointerOver || pressed;
    if (m_drawTransparent) {
        p.drawImage(QPoint(0, 0), m_cachedBackground);
    } else {
        // A lit button (pointer over or pressed) wins over focus, and focus wins over the plain
        // colour.
        p.fillRect(client, lit       ? m_colours[kBkIn]
                           : focused ? m_colours[kBkFocus]
                                     : m_colours[kBkOut]);
    }

    const Face& face = (!m_pointerOver && !pressed && !m_away.IsEmpty()) ? m_away : m_over;
    const QString caption = text();
    QRect captionArea = client;
    if (!face.IsEmpty()) {
        const QSize fs = face.image.size();
        // With no caption the face is centred; with one it sits kFaceMargin from the left. For a
        // 100-wide button and a 32-wide face, the face is at x 3 and the caption starts at 3+32+3
        // = 38.
        QPoint at(caption.isEmpty() ? (client.width() - fs.width()) / 2 : kFaceMargin,
                  (client.height() - fs.height()) / 2);
        // For a 94-wide face in a 100-wide button, 94+6 = 100 is not less than 100, so the face is
        // centred at x 3 and the caption keeps the whole button.
        if (fs.width() + 2 * kFaceMargin >= client.width()) {
            // A face as wide as the button: the caption goes over the face, centred.
            at.setX((client.width() - fs.width()) / 2);
        } else {
            captionArea.setLeft(at.x() + fs.width() + kFaceMargin);
        }
        if (pressed) {
            // Pressing shifts the face, and below the caption, one pixel down and right.
            at += QPoint(1, 1);
        }
        // Transparent pixels keep what is under the face: mask AND, then face OR.
        QImage keyed = face.image.convertToFormat(QImage::Format_ARGB32);
        const QImage& mask = face.mask;
        for (int y = 0; y < keyed.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(keyed.scanLine(y));
            for (int x = 0; x < keyed.width(); ++x) {
                // Bit 1 marks a key pixel; alpha 0 there lets the background show through.
                if (mask.pixelIndex(x, y) == 1) {
                    line[x] = 0;
                }
            }
        }
        p.drawImage(at, keyed);
    }
    if (!caption.isEmpty()) {
        if (pressed) {
            captionArea.translate(1, 1);
        }
        const int flags = Qt::AlignCenter | Qt::TextWordWrap;
        // Disabled text is drawn twice, a light copy one pixel down-right under a dark one, in
        // place of the pointer colours.
        if (disabled) {
            p.setPen(palette().color(QPalette::Light));
            p.drawText(captionArea.translated(1, 1), flags, caption);
            p.setPen(palette().color(QPalette::Dark));
            p.drawText(captionArea, flags, caption);
        } else {
            p.setPen(lit ? m_colours[kFgIn] : m_colours[kFgOut]);
            p.drawText(captionArea, flags, caption);
        }
    }
}

void CButtonST::Notify(int mode) {
    emit PointerNotice(m_controlId, mode);
}

void CButtonST::mouseMoveEvent(QMouseEvent* event) {
    // Mode 1 is sent on every move, before the base class handles it and even while dragging.
    Notify(1);
    QPushButton::mouseMoveEvent(event);
    // A press that started elsewhere and is dragged onto the button does not light it.
    if ((event->buttons() & Qt::LeftButton) && !m_pointerOver) {
        return;
    }
    // While the button holds the mouse, moves can arrive from outside its rectangle; those end the
    // hover.
    if (rect().contains(event->position().toPoint())) {
        if (!m_pointerOver) {
            m_pointerOver = true;
            update();
        }
    } else {
        EndHover();
    }
}

void CButtonST::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    Notify(2);
    EndHover();
}

void CButtonST::EndHover() {
    if (m_pointerOver) {
        m_pointerOver = false;
        update();
    }
}

void CButtonST::focusOutEvent(QFocusEvent* event) {
    QPushButton::focusOutEvent(event);
    EndHover();
}

void CButtonST::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    switch (event->type()) {
        case QEvent::EnabledChange:
            if (!isEnabled()) {
                // Focus is passed on before disabling takes effect, so a disabled button does not
                // keep the keyboard.
                if (hasFocus()) {
                    focusNextChild();
                }
                EndHover();
            }
            break;
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
            // A new palette or style can change what the parent shows, so the cached picture is
            // retaken at the next paint.
            m_cachedBackground = QImage();
            break;
        case QEvent::ActivationChange:
            if (!isActiveWindow()) {
                // An inactive window may send no leave event, so the hover ends here.
                EndHover();
            }
            break;
        default:
            break;
    }
}

void CButtonST::mouseDoubleClickEvent(QMouseEvent* event) {
    // A fast second click is a click, not lost to the double-click.
    mousePressEvent(event);
}

}  // namespace kestrix
