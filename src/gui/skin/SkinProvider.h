#pragma once

#include <QFont>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <unordered_map>

namespace kestrix {

// Every skin bitmap of the program, addressed by its resource id and always at the size the
// windows were laid out for. The pictures are painted from the tables in SkinProvider.cpp at
// first use, so the whole look is changed by editing source, never by replacing binary art.
class CSkinProvider {
  public:
    static CSkinProvider& GetInstance();

    // The bitmap of an id, or a null image for an id the skin does not know.
    QImage Bitmap(int id);
    // The stated size of an id, or an empty size for an unknown id.
    QSize BitmapSize(int id) const;
    bool Has(int id) const;

    // The program icon (resource 128), rendered from its SVG source at the given edge length.
    QImage ProgramIcon(int edge);

    // The skin's face at a pixel size and weight, and the panel heading's look, for a window
    // that writes its own heading over a shared background.
    static QFont Font(qreal pixels, int weight);
    static QString HeadingStyle();
    static constexpr QRect kHeadingRect{52, 22, 500, 26};

    // Colour keys of the skin buttons: transparent inside a bitmap, and never shown on screen.
    static constexpr QRgb kTransparentKey = 0xFFFF00FF;  // RGB (255, 0, 255)
    static constexpr QRgb kHiddenKey = 0xFF800080;       // RGB (128, 0, 128)

  private:
    CSkinProvider() = default;
    std::unordered_map<int, QImage> m_cache;
};

}  // namespace kestrix
