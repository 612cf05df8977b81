/*
 * Paints a push button from one of four skin faces, picked by m_state. An ordinary paint event
 * rebuilds the state from the button's pressed, enabled and focus state through DrawItem. Paint
 * instead repaints at once with m_directPaint set, so the state chosen by hover handling is shown
 * unchanged. Hover begins on enter or on the first mouse move, and a 10 ms timer then polls the
 * cursor through m_cursorPos until it leaves the button's screen rectangle. Each face is laid on a
 * transparent ARGB surface, with the skin's transparent and hidden key colours turned fully
 * transparent.
 */
#include "gui/controls/SkinButtonEx.h"

#include <QCursor>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include "gui/skin/SkinProvider.h"

namespace kestrix {

CSkinButtonEx::CSkinButtonEx(QWidget* parent) : QPushButton(parent) {
    m_cursorPos = [] { return QCursor::pos(); };
    m_hoverTimer.setInterval(kHoverTimerMs);
    connect(&m_hoverTimer, &QTimer::timeout, this, &CSkinButtonEx::OnHoverTimer);
    // Tracking delivers moves with no button held, so mouseMoveEvent can start hover when no enter
    // event came.
    setMouseTracking(true);
    // Where a face is transparent the parent's picture shows through.
    setAttribute(Qt::WA_TranslucentBackground, false);
    setAutoFillBackground(false);
    SetOwnerDraw(true);
}

CSkinButtonEx::~CSkinButtonEx() {
    FreeBitmaps();
}

bool CSkinButtonEx::SetBitmaps(int normal, int hover, int pressed, int disabled) {
    const int ids[4] = {normal, hover, pressed, disabled};
    for (size_t i = 0; i < m_images.size(); ++i) {
        if (!m_images[i].isNull()) {
            // Only empty slots are loaded, so a face stays even when a different id is passed;
            // FreeBitmaps must come first to change it.
            continue;  // a loaded face stays
        }
        m_images[i] = CSkinProvider::GetInstance().Bitmap(ids[i]);
        if (m_images[i].isNull()) {
            // Stops at the first id that does not load, keeping the slots loaded so far and
            // leaving the geometry unchanged.
            return false;
        }
    }
    // The button takes the normal face's size and keeps its position.
    setGeometry(QRect(geometry().topLeft(), m_images[kNormal].size()));
    update();
    return true;
}

void CSkinButtonEx::FreeBitmaps() {
    for (QImage& image : m_images) {
        image = QImage();
    }
}

void CSkinButtonEx::SetOwnerDraw(bool on) {
    m_ownerDraw = on;
    update();
}

void CSkinButtonEx::DrawItem(unsigned itemState) {
    m_state = kNormal;
    // Pressed beats hover, and disabled beats both. Disabling also stops hover tracking until
    // changeEvent sees the button enabled again.
    if (itemState & kOdsSelected) {
        m_state = kPressed;
    } else if (m_hovering) {
        m_state = kHover;
    }
    if (itemState & kOdsDisabled) {
        m_state = kDisabled;
        m_tracking = 0;
    }
}

void CSkinButtonEx::Paint() {
    m_directPaint = true;
    // repaint paints at once, so the flag is still set when paintEvent runs and DrawItem is
    // skipped.
    repaint();
    m_directPaint = false;
}

QImage CSkinButtonEx::Compose(const QImage& image, const QSize& size) {
    // The screen's own pixels are represented by full transparency: the parent shows there.
    QImage surface(size, QImage::Format_ARGB32);
    // The surface has the button's size: a smaller face leaves the rest transparent, and a larger
    // one is cut off.
    surface.fill(Qt::transparent);
    DrawImage(surface, image, QRect(QPoint(0, 0), size), CSkinProvider::kTransparentKey);
    for (int y = 0; y < surface.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(surface.scanLine(y));
        for (int x = 0; x < surface.width(); ++x) {
            // Compared with the full ARGB value, alpha included, unlike the keying in DrawImage.
            if (line[x] == CSkinProvider::kHiddenKey) {
                line[x] = 0;  // never reaches the screen
            }
        }
    }
    return surface;
}

void CSkinButtonEx::DrawImage(QImage& surface, const QImage& image, const QRect& rect,
                              QRgb transparent) {
    QPainter p(&surface);
    if (image.isNull()) {
        // A face that was never loaded shows as a plain block of kEmptyFace.
        p.fillRect(rect, QColor::fromRgb(kEmptyFace));
        return;
    }
    QImage keyed = image.convertToFormat(QImage::Format_ARGB32);
    // Alpha is forced opaque on both sides, so a pixel matching the key's RGB turns transparent
    // whatever its own alpha.
    const QRgb key = transparent | 0xFF000000u;
    for (int y = 0; y < keyed.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(keyed.scanLine(y));
        for (int x = 0; x < keyed.width(); ++x) {
            if ((line[x] | 0xFF000000u) == key) {
                line[x] = 0;
            }
        }
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.drawImage(QPoint(0, 0), keyed);
}

void CSkinButtonEx::paintEvent(QPaintEvent*) {
    // Without owner draw nothing is painted at all, not even QPushButton's own face.
    if (!m_ownerDraw) {
        return;
    }
    if (!m_directPaint) {
        unsigned itemState = 0;
        if (isDown()) {
            itemState |= kOdsSelected;
        }
        if (!isEnabled()) {
            itemState |= kOdsDisabled;
        }
        if (hasFocus()) {
            itemState |= kOdsFocus;
        }
        DrawItem(itemState);
    }
    QPainter p(this);
    p.drawImage(QPoint(0, 0), ComposeFace());
}

bool CSkinButtonEx::CursorInside() const {
    return QRect(mapToGlobal(QPoint(0, 0)), size()).contains(m_cursorPos());
}

void CSkinButtonEx::mouseMoveEvent(QMouseEvent* event) {
    if (!m_hovering && m_tracking == 1) {
        m_hovering = 1;
        m_state = kHover;
        Paint();
        m_hoverTimer.start();
        // With the cursor outside, the base handling is skipped; the poll started above will end
        // the hover.
        if (!CursorInside()) {
            return;
        }
    }
    QPushButton::mouseMoveEvent(event);
}

void CSkinButtonEx::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    // Unlike a mouse move, an enter event starts hover only on an enabled button.
    if (!m_hovering && m_tracking == 1 && isEnabled()) {
        m_hovering = 1;
        m_state = kHover;
        Paint();
        m_hoverTimer.start();
    }
}

void CSkinButtonEx::OnHoverTimer() {
    // The poll ends only when the cursor is outside; while it stays inside, the timer keeps firing
    // every 10 ms.
    if (m_hovering == 1 && m_tracking == 1 && !CursorInside()) {
        m_hoverTimer.stop();
        m_hovering = 0;
        m_state = kNormal;
        Paint();
    }
}

void CSkinButtonEx::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // Re-enabling restores tracking after a disable, including one cleared by DrawItem.
        m_tracking = isEnabled() ? 1 : 0;
        if (!isEnabled()) {
            // A disabled button shows no hover, so it needs no polling either.
            m_hoverTimer.stop();
            m_hovering = 0;
        }
    }
}

}  // namespace kestrix
