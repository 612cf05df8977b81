/*
 * A label painted in a fixed black text on a fixed white background; both constructors put these
 * colours into its palette and turn on background filling.
 */
#include "gui/controls/ColorStatic.h"

#include <QPalette>

namespace kestrix {

CColorStatic::CColorStatic(QWidget* parent) : QLabel(parent) {
    ApplyColours();
}

CColorStatic::CColorStatic(const QString& text, QWidget* parent) : QLabel(text, parent) {
    ApplyColours();
}

void CColorStatic::ApplyColours() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, m_background);
    pal.setColor(QPalette::WindowText, m_text);
    setPalette(pal);
    setAutoFillBackground(true);
}

}  // namespace kestrix
