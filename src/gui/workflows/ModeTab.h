#pragma once

#include <QString>

#include "gui/controls/SkinButtonEx.h"

class QPainter;

namespace kestrix {

// A tab of the left rail that switches a page's mode: the tab face (bitmap 411) with the name
// of the mode it leads to. The tab of the mode on show is not a button; its page paints it in
// place with PaintCurrent.
class CModeTab : public CSkinButtonEx {
    Q_OBJECT
  public:
    static constexpr int kFaceId = 411;

    CModeTab(const QString& caption, QWidget* parent);

    QString Caption() const { return m_caption; }
    static void PaintCurrent(QPainter& painter, const QRect& place, const QString& caption);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_caption;
};

}  // namespace kestrix
