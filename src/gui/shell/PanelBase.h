#pragma once

#include <QBasicTimer>
#include <QRect>
#include <QWidget>
#include <memory>
#include <vector>

namespace kestrix {

// What the main window asks of each panel laid over its panel area. A panel is a frameless
// child of the main window; the main window moves it by the panel area in screen coordinates.
class CPanelBase : public QWidget {
    Q_OBJECT
  public:
    // Timer the main window arms on a panel: the family panels look for their device again,
    // the manual browser shows itself in its area.
    static constexpr int kTimerShow = 2000;

    explicit CPanelBase(int backgroundId, QWidget* owner);

    virtual void SetProductKind(int kind) { m_productKind = kind; }
    virtual void ShowFilePaths() {}
    // Moves the panel to the rectangle (screen coordinates) and shows it.
    virtual void ShowInArea(const QRect& area);
    virtual void RefreshDevice() {}
    virtual int GetBackgroundId() const { return m_backgroundId; }
    virtual void ReleasePort() {}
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

    int m_active = 0;
    QRect m_area;

  protected:
    // WM_USER+1000 (look for the port again and reopen it), WM_USER+1001 (ReleasePort) and
    // WM_USER+1002 (to upgrade mode, then print mode) reach these; the RK120 page overrides.
    virtual void OnRescanPort() {}
    virtual void OnReenterPrintMode() {}
    bool event(QEvent* event) override;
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
    std::vector<std::unique_ptr<Timer>> m_timers;
};

}  // namespace kestrix
