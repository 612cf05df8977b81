#pragma once

#include <QLabel>

namespace kestrix {

// Static text painted in a fixed text colour on a fixed background colour.
class CColorStatic : public QLabel {
    Q_OBJECT
  public:
    explicit CColorStatic(QWidget* parent = nullptr);
    CColorStatic(const QString& text, QWidget* parent = nullptr);

    QColor BackgroundColour() const { return m_background; }
    QColor TextColour() const { return m_text; }

  private:
    void ApplyColours();

    const QColor m_background{255, 255, 255};
    const QColor m_text{0, 0, 0};
};

}  // namespace kestrix
