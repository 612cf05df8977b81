#pragma once

#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <array>
#include <functional>

namespace kestrix {

// Push button whose face is one of four skin bitmaps (normal, hover, pressed, disabled). It
// follows the pointer itself: the hover image shows while the pointer is over it, and a 10 ms
// poll brings the normal image back as soon as the pointer has left.
class CSkinButtonEx : public QPushButton {
    Q_OBJECT
  public:
    enum State { kNormal = 0, kHover = 1, kPressed = 2, kDisabled = 3 };
    // Item-state bits of a draw request.
    static constexpr unsigned kOdsSelected = 0x0001;
    static constexpr unsigned kOdsDisabled = 0x0004;
    static constexpr unsigned kOdsFocus = 0x0010;
    static constexpr int kHoverTimerMs = 10;
    // Empty faces are painted in this colour.
    static constexpr QRgb kEmptyFace = 0xFF8FBEF1;  // RGB (143, 190, 241)

    explicit CSkinButtonEx(QWidget* parent = nullptr);
    ~CSkinButtonEx() override;

    bool SetBitmaps(int normal, int hover, int pressed, int disabled);
    void FreeBitmaps();
    void SetOwnerDraw(bool on);
    // Draws the current state's face at once.
    void Paint();
    // The platform's draw request with its item-state bits.
    void DrawItem(unsigned itemState);
    static void DrawImage(QImage& surface, const QImage& image, const QRect& rect,
                          QRgb transparent);

    int GetState() const { return m_state; }
    bool IsHovering() const { return m_hovering != 0; }
    bool IsTracking() const { return m_tracking != 0; }
    bool IsHoverTimerActive() const { return m_hoverTimer.isActive(); }
    // The face as it reaches the screen: transparent where the screen keeps its pixels.
    QImage ComposeFace() const { return Compose(m_images[static_cast<size_t>(m_state)], size()); }
    static QImage Compose(const QImage& image, const QSize& size);

    // The cursor position source (global coordinates); a test replaces it.
    std::function<QPoint()> m_cursorPos;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void OnHoverTimer();
    bool CursorInside() const;

    std::array<QImage, 4> m_images;
    int m_hovering = 0;
    int m_tracking = 1;
    int m_state = kNormal;
    bool m_ownerDraw = false;
    // Set while a direct Paint is on its way to the screen: it shows the state as it stands,
    // instead of recomputing it from the platform's draw request.
    bool m_directPaint = false;
    QTimer m_hoverTimer;
};

}  // namespace kestrix
