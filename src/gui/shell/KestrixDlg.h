#pragma once

#include <QIcon>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/packages/ProductTable.h"
#include "gui/controls/ButtonGroup.h"
#include "gui/controls/PanelBase.h"

namespace kestrix {

class CSafeDC;
class CSkinButtonEx;
class CPortMonitor;

// The program's one top-level window: a frameless 800 x 600 skinned window with the header
// band, the button column on the left and the panel area over which exactly one panel lies.
// It is the host of its panels: they list ports through its monitor and draw their state into
// its picture of the page; they tell it what happened by their signals.
class CKestrixDlg : public QWidget, public PanelHost {
    Q_OBJECT
  public:
    static constexpr int kWidth = 800;
    static constexpr int kHeight = 600;
    static constexpr QPoint kPanelOffset{157, 76};
    static constexpr QSize kPanelSize{617, 486};
    static constexpr const char* kTitle = "Dravon2";

    // Panel indices.
    enum Panel {
        kPq310 = 0,
        kRk110 = 1,
        kRk120 = 2,
        kGeneric = 3,
        kManual = 4,
        kDtc = 5,
        kHistory = 6
    };
    static constexpr int kPanelCount = 7;

    // Command ids.
    static constexpr int kCmdReopenCodeReader = 129;
    static constexpr int kCmdReopenTyreTool = 150;
    static constexpr int kCmdManual = 125;
    static constexpr int kCmdDtc = 140;
    static constexpr int kCmdHistory = 141;
    static constexpr int kCmdAutoIdent = 126;
    static constexpr int kCmdClose = 138;
    static constexpr int kCmdMinimise = 139;

    // How the window shows one product of the core's table (ProductTable.h): the column item
    // that picks it and its images (normal, pressed, hover), the panel that serves it, the page
    // code it shows and the product picture under the column.
    struct ProductRow {
        int32_t devType;
        int commandId;
        int normal, pressed, hover;
        int panel;
        int page;
        int picture;
    };
    // One row for each product of the core table.
    static std::span<const ProductRow> ProductRows();
    static const ProductRow* RowByCommand(int commandId);
    static const ProductRow* RowByDevType(int devType);
    static const ProductRow* RowByPage(int page);
    // The panel showing a page code; -1 for a page no panel shows.
    static int PanelIndexForPage(int page);

    explicit CKestrixDlg(QWidget* parent = nullptr);
    ~CKestrixDlg() override;

    // The window's start-up; false when the catalogue cannot be loaded (nothing is built then).
    bool StartUp();
    // The catalogue the start-up reads: device.xml in the program folder unless set before.
    void SetCatalogPath(const std::string& path) { m_catalogPath = path; }

    void OnCommand(int id);
    void OnColumnCommand(int id);
    void SelectProduct(const ProductRow& row);
    void ShowManualPage();
    void ShowDtcPage();
    void ShowHistoryPage();
    void ShowAutoIdentPage();
    void ReopenCodeReader();
    void ReopenTyreTool();
    // Picks the product of `group` picked last, else the group's first.
    void ReopenGroup(ProductGroup group);
    void RedrawPage(int pageCode, int mode);
    void DrawVersionText();
    void LayoutCollapsed();
    void LayoutCodeReaders();
    void LayoutTyreTools();
    // The column with the product list of `open` under its header (none: all closed).
    void LayoutColumn(std::optional<ProductGroup> open);

    // State, for the panels and for tests.
    int GetPanelIndex() const { return m_panelIndex; }
    int GetProductIndex() const { return m_productIndex; }
    QString GetProductCode() const { return m_productCode; }
    QRect GetPanelArea() const { return m_panelArea; }
    CButtonGroup& Column() { return m_column; }
    CSafeDC* OffscreenImage() const { return m_dc.get(); }
    CPanelBase* GetPanel(int index) const { return m_panels[static_cast<size_t>(index)]; }
    // Lists the USB serial ports for the panels and tells them of arrivals and removals.
    CPortMonitor* PortMonitor() const override { return m_portMonitor.get(); }
    int ProductKind() const override { return m_productIndex; }
    CSafeDC* PageImage() const override { return m_dc.get(); }
    void RepaintPage(const QRect& area) override { update(area); }
    CSkinButtonEx* CloseButton() const { return m_close; }
    CSkinButtonEx* MinimiseButton() const { return m_minimise; }
    bool IsDragging() const { return m_dragging; }
    int GetLastPage() const { return m_lastPage; }

  signals:
    // The window has closed through its close button or the platform's close.
    void Closed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void CreatePanels();
    static QPoint ScreenOrigin();
    void DestroyPanels();
    void HideAllPanels();
    void ClearActiveFlags();
    void ShowPage(int panel, const char* code, int pageCode);
    void ApplyPanelArea(const QPoint& windowTopLeft);
    CPanelBase* PanelForPage(int pageCode) const;
    // A product's column item was clicked.
    void OnProductItem(const ProductRow& row);
    void CloseWindow();
    void ResetColumn();
    bool InputBlocked() const;
    QRect ItemRectInClient(int index) const;

    std::unique_ptr<CSafeDC> m_dc;
    std::unique_ptr<CPortMonitor> m_portMonitor;
    std::array<CPanelBase*, kPanelCount> m_panels{};
    QString m_productCode;
    int m_panelIndex = -1;
    int m_productIndex = -1;
    CSkinButtonEx* m_close = nullptr;
    CSkinButtonEx* m_minimise = nullptr;
    QRect m_panelArea;
    QIcon m_icon;
    bool m_dragging = false;
    QPoint m_dragStart;
    QRect m_startRect;
    int m_backgroundId = 0;
    CButtonGroup m_column;
    int m_lastPage = 0;
    bool m_started = false;
    bool m_closed = false;
    bool m_hoverShown = false;
    std::string m_catalogPath;
};

}  // namespace kestrix
