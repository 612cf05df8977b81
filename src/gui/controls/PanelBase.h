#pragma once

#include <QBasicTimer>
#include <QRect>
#include <QWidget>
#include <memory>
#include <vector>

namespace kestrix {

class CPortMonitor;
class CSafeDC;

// What a panel may ask of the window it lies in. The main window is the host of its panels; a
// panel without a host lists its ports through a monitor of its own and draws nothing outside
// itself.
class PanelHost {
  public:
    virtual ~PanelHost() = default;
    // The port monitor the panels share; null when the host keeps none.
    virtual CPortMonitor* PortMonitor() const = 0;
    // The product picked last (its DevType), -1 before any.
    virtual int ProductKind() const = 0;
    // The host's picture of the page (header band, column, panel area) that panels draw their
    // state into; null once the host has let it go.
    virtual CSafeDC* PageImage() const = 0;
    // Puts on the screen what was drawn into the page picture within `area` (host coordinates).
    virtual void RepaintPage(const QRect& area) = 0;
};

// What the main window asks of each panel laid over its panel area. A panel is a frameless
// child of the main window; the main window moves it by the panel area in screen coordinates.
// A panel tells what happened by its signals; it never reaches for its window.
class CPanelBase : public QWidget {
    Q_OBJECT
  public:
    // Timer the main window arms on a panel: the family panels look for their device again,
    // the manual browser shows itself in its area.
    static constexpr int kTimerShow = 2000;

    CPanelBase(int backgroundId, QWidget* owner, PanelHost* host = nullptr);

    virtual void SetProductKind(int kind) { m_productKind = kind; }
    virtual void ShowFilePaths() {}
    // Moves the panel to the rectangle (screen coordinates) and shows it.
    virtual void ShowInArea(const QRect& area);
    virtual void RefreshDevice() {}
    virtual int GetBackgroundId() const { return m_backgroundId; }
    // Lets go of the handheld's port (the RK120 page's print mode holds it open).
    virtual void ReleasePort() {}
    // Looks for the handheld's port again and reopens it, while the panel is the active one.
    void RescanPort();
    // Passes through upgrade mode into print mode (the RK120 page).
    virtual void ReenterPrintMode() {}
    // A USB serial device came or went (the main window's port monitor saw it).
    virtual void OnDeviceChange() {}
    // Non-zero while a reception from a handheld is in progress (the RK120 panel).
    virtual unsigned GetLastByteMark() const { return 0; }

    // Arms one of the panel's timers with a period in milliseconds.
    void StartPanelTimer(int id, int periodMs);
    void StopPanelTimer(int id);
    bool IsPanelTimerActive(int id) const;
    // Moves to a rectangle given in screen coordinates, whatever the owner's position.
    void MoveToScreenRect(const QRect& area);

    int GetProductKind() const { return m_productKind; }
    // The panel of the page on show (the window picks it; a family panel then watches).
    void SetActive(bool active) { m_active = active; }
    bool IsActive() const { return m_active; }
    // The panel area in screen coordinates, as the window last gave it.
    void SetArea(const QRect& area) { m_area = area; }
    const QRect& Area() const { return m_area; }

  signals:
    // The pointer is over the panel, not over the window's column.
    void PointerOver();
    // The panel's watch looked at its handheld's port: whether one is there.
    void DeviceStateSeen(bool connected);

  protected:
    PanelHost* Host() const { return m_host; }
    virtual void OnRescanPort() {}
    // One timer of the panel fired; timers keep running until stopped.
    virtual void OnPanelTimer(int id) { Q_UNUSED(id); }
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;

    int m_backgroundId;
    int m_productKind = 0;

  private:
    struct Timer {
        int id;
        QBasicTimer timer;
    };
    PanelHost* m_host;
    bool m_active = false;
    QRect m_area;
    std::vector<std::unique_ptr<Timer>> m_timers;
};

}  // namespace kestrix
