#pragma once

#include <QColor>
#include <QImage>
#include <QPushButton>
#include <array>

namespace kestrix {

// Owner-drawn push button with a bitmap face, a caption, colours that follow the pointer and a
// transparent look over its parent's background. Tells of pointer moves by PointerNotice (mode
// 1 on each move over it, mode 2 when the pointer leaves).
class CButtonST : public QPushButton {
    Q_OBJECT
  public:
    enum ColourIndex { kBkIn = 0, kFgIn = 1, kBkOut = 2, kFgOut = 3, kBkFocus = 4, kFgFocus = 5 };
    static constexpr int kMaxColours = 6;
    static constexpr int kResultOk = 0;
    static constexpr int kResultInvalidIndex = 3;
    static constexpr int kResultNoSize = 1;
    static constexpr int kResultNoMask = 2;

    explicit CButtonST(QWidget* parent = nullptr);

    int SetColor(int index, const QColor& colour, bool repaint = true);
    QColor GetColor(int index) const { return m_colours[static_cast<size_t>(index)]; }
    // Faces by image; the away face may be null. Transparent colours become masks.
    int SetBitmaps(const QImage& over, QRgb overKey, const QImage& away, QRgb awayKey);
    // Faces by skin id; 0 for no away face.
    int SetBitmaps(int overId, QRgb overKey, int awayId, QRgb awayKey);
    void DrawTransparent(bool on, bool repaint = true);

    bool IsPointerOver() const { return m_pointerOver; }
    bool HasCachedBackground() const { return !m_cachedBackground.isNull(); }
    void SetControlId(int id) { m_controlId = id; }
    int ControlId() const { return m_controlId; }
    // The picture the parent shows under the button; a test may replace it.
    std::function<QImage()> m_grabParent;

  signals:
    // The pointer moved over the button (mode 1) or left it (mode 2); `controlId` is its id.
    void PointerNotice(int controlId, int mode);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    struct Face {
        QImage image;  // transparent pixels made black
        QImage mask;   // one bit per pixel, set where the face is transparent
        QRgb key = 0;
        bool IsEmpty() const { return image.isNull(); }
    };
    void Notify(int mode);
    void EndHover();
    void FreeFaces();
    static int MakeFace(Face& face, const QImage& image, QRgb key);

    bool m_flat = true;
    bool m_drawTransparent = false;
    bool m_pointerOver = false;
    std::array<QColor, kMaxColours> m_colours;
    Face m_over;
    Face m_away;
    QImage m_cachedBackground;
    int m_controlId = 0;
};

}  // namespace kestrix
