/*
 * The main window: loads the device catalogue, builds the panels, the close and minimise buttons
 * and the skinned column, then keeps exactly one panel shown in the panel area. A left click in
 * the column is tracked from press to release and ends in OnColumnCommand, which picks a product
 * (SelectProduct) or a page (ShowPage) and lays the column out again; OnCommand makes the same
 * picks without touching the column and also handles close and minimise. Everything is drawn into
 * one offscreen image (m_dc) that paintEvent copies to the screen; RedrawPage layers column,
 * banner, panel background, product picture and version text into it. m_panelIndex and
 * m_productIndex record what is shown so a repeated pick can be recognised, and m_started keeps
 * the mouse, move and leave handlers idle until StartUp has finished.
 */
#include "gui/shell/KestrixDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include "core/packages/ConfigHelper.h"
#include "gui/controls/Notice.h"
#include "gui/controls/PanelBase.h"
#include "gui/controls/SafeDC.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/skin/SkinProvider.h"
#include "gui/tools/DlgDtcLookup.h"
#include "gui/tools/DlgManual.h"
#include "gui/tools/HistoryPanel.h"
#include "gui/workflows/PortMonitor.h"
#include "gui/workflows/RunHistory.h"
#include "gui/workflows/UpgradeDlgNew.h"
#include "gui/workflows/UpgradePQ310Dlg.h"
#include "gui/workflows/UpgradeRK110Dlg.h"
#include "gui/workflows/UpgradeRK120Dlg.h"

namespace kestrix {

namespace {

// Skin ids of the window.
constexpr int kBmpBackground = 325;
constexpr int kBmpColumn = 453;
constexpr int kBmpBanner = 502;
// A QRect built from two points includes both corners, so right() and bottom() are one less than
// the edges written beside it; the drawing calls below add 1 to get those edges back, e.g. the
// column is 157 wide, from x 0 to x 157.
constexpr QRect kColumnRect(QPoint(0, 75), QPoint(156, 576));     // (0, 75, 157, 577)
constexpr QRect kBannerRect(QPoint(504, 50), QPoint(773, 101));   // (504, 50, 774, 102)
constexpr QRect kPictureRect(QPoint(21, 422), QPoint(133, 576));  // (21, 422, 134, 577)
constexpr QRect kVersionRect(QPoint(300, 39), QPoint(391, 50));   // (300, 39, 392, 51)
constexpr int kPanelBackgroundGeneric = 314;
// Delay of a panel's show timer when the product picked is the one already shown.
constexpr int kRecheckDelayMs = 1;
// The manual panel comes up through its own show timer after this delay, not through ShowInArea.
constexpr int kManualShowDelayMs = 5;

// Fields follow ProductRow: devType, commandId, normal, pressed, hover, panel, page, picture.
// Several products share the kRk110 or kRk120 panel. Command ids and page codes are each distinct
// and none equals a kCmd constant, because RowByCommand and RowByPage are consulted before the
// kCmd switches and PanelIndexForPage.
const CKestrixDlg::ProductRow kProducts[] = {
    {dev_type::kRk110, 100, 276, 275, 274, CKestrixDlg::kRk110, 109, 451},
    {dev_type::kRk120, 103, 280, 279, 278, CKestrixDlg::kRk120, 110, 344},
    {dev_type::kRk130, 105, 288, 287, 286, CKestrixDlg::kRk120, 112, 346},
    {dev_type::kRk125, 104, 284, 283, 282, CKestrixDlg::kRk120, 111, 345},
    {dev_type::kRk135, 107, 292, 291, 290, CKestrixDlg::kRk120, 113, 347},
    {dev_type::kVn260, 108, 438, 436, 437, CKestrixDlg::kRk120, 115, 343},
    {dev_type::kRk115, 161, 474, 475, 473, CKestrixDlg::kRk110, 161, 471},
    {dev_type::kRk140, 162, 479, 480, 478, CKestrixDlg::kRk110, 162, 476},
    {dev_type::kRk145, 163, 484, 485, 483, CKestrixDlg::kRk110, 163, 481},
    {dev_type::kRk160, 160, 489, 490, 488, CKestrixDlg::kRk110, 160, 486},
    {dev_type::kPq310, 152, 444, 442, 443, CKestrixDlg::kPq310, 152, 449},
    {dev_type::kPq340, 151, 445, 447, 448, CKestrixDlg::kRk110, 151, 450},
    {dev_type::kPq380, 158, 454, 457, 459, CKestrixDlg::kRk110, 158, 340},
    {dev_type::kKora, 159, 470, 467, 466, CKestrixDlg::kPq310, 159, 461},
};

// The column's headers from top to bottom, with their images (normal, pressed, hover).
struct ColumnHeader {
    // The id OnColumnCommand receives when this header is clicked.
    int commandId;
    int normal, pressed, hover;
};
// The order is the top-to-bottom order: with every list closed the six 25-pixel headers fill y 75
// to 225.
constexpr ColumnHeader kHeaders[] = {
    {CKestrixDlg::kCmdReopenCodeReader, 306, 308, 307},
    {CKestrixDlg::kCmdReopenTyreTool, 351, 353, 354},
    {CKestrixDlg::kCmdDtc, 311, 313, 312},
    {CKestrixDlg::kCmdManual, 298, 300, 299},
    {CKestrixDlg::kCmdHistory, 530, 532, 531},
    {CKestrixDlg::kCmdAutoIdent, 499, 501, 500},
};

// A product group in the column: the header that opens its list, the product that header picks
// when none of the group was picked last, and the height its open list takes under the header
// (the skin's column picture leaves room below the tyre tools, none below the code readers).
struct GroupColumn {
    // The group whose products the open list shows.
    ProductGroup group;
    // Command id of the header under which the list opens.
    int header;
    int32_t firstPick;
    // Added to the next header's top whatever the number of products listed.
    int listHeight;
};
constexpr GroupColumn kGroups[] = {
    {ProductGroup::CodeReader, CKestrixDlg::kCmdReopenCodeReader, dev_type::kRk110, 227},
    {ProductGroup::TyreTool, CKestrixDlg::kCmdReopenTyreTool, dev_type::kPq380, 102},
};

// A group missing from kGroups gets the code reader entry.
const GroupColumn& ColumnOf(ProductGroup group) {
    for (const GroupColumn& g : kGroups) {
        if (g.group == group) return g;
    }
    return kGroups[0];
}

// Equal to kColumnRect's top, so the first header starts where the column picture starts.
constexpr int kColumnTop = 75;
constexpr int kHeaderLeft = 0, kHeaderRight = 155, kHeaderHeight = 25;
// Product items are inset from the header edges, 5 to 142 against 0 to 155.
constexpr int kProductLeft = 5, kProductRight = 142, kProductHeight = 22;
// Between a header and the first product of its open list.
constexpr int kListGap = 7;

}  // namespace

// The span covers the static table, so it stays valid for the whole run.
std::span<const CKestrixDlg::ProductRow> CKestrixDlg::ProductRows() {
    return kProducts;
}

// Linear search returning the first matching row, or null when none matches; OnCommand and
// OnColumnCommand rely on the null to fall through to their kCmd switches.
const CKestrixDlg::ProductRow* CKestrixDlg::RowByCommand(int commandId) {
    for (const ProductRow& row : kProducts) {
        if (row.commandId == commandId) return &row;
    }
    return nullptr;
}

// Null when no row has the type; ReopenGroup and LayoutColumn dereference the result, so every
// devType they pass must have a row.
const CKestrixDlg::ProductRow* CKestrixDlg::RowByDevType(int devType) {
    for (const ProductRow& row : kProducts) {
        if (row.devType == devType) return &row;
    }
    return nullptr;
}

// Null for page codes of the non-product pages (manual, DTC, history, auto-identification).
const CKestrixDlg::ProductRow* CKestrixDlg::RowByPage(int page) {
    for (const ProductRow& row : kProducts) {
        if (row.page == page) return &row;
    }
    return nullptr;
}

// Example: page 110 finds the kRk120 row and gives panel 2; kCmdAutoIdent (126) has no row and
// gives kGeneric; kCmdManual (125) gives -1 although a manual panel exists, which is why
// RedrawPage handles that page as a plain page.
int CKestrixDlg::PanelIndexForPage(int page) {
    if (const ProductRow* row = RowByPage(page)) return row->panel;
    return page == kCmdAutoIdent ? kGeneric : -1;
}

// The two paint attributes hold because paintEvent covers every pixel from the offscreen image or
// with black. The filter on qApp lets eventFilter see mouse and key events of every widget, panels
// included.
CKestrixDlg::CKestrixDlg(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFixedSize(kWidth, kHeight);
    installEventFilter(this);
    qApp->installEventFilter(this);
}

// The application filter is removed first so no event reaches a window being torn down. The
// monitor goes last; DestroyPanels has nulled every slot by then, so its PortsListed handler skips
// them.
CKestrixDlg::~CKestrixDlg() {
    qApp->removeEventFilter(this);
    m_dc.reset();
    DestroyPanels();
    m_portMonitor.reset();
}

// The catalogue is loaded before anything is built; on failure the window stays empty and false is
// returned.
bool CKestrixDlg::StartUp() {
    CConfigHelper& catalogue = CConfigHelper::GetInstance();
    if (m_catalogPath.empty()) m_catalogPath = catalogue.GetConfigPath();
    if (!catalogue.LoadConfig(m_catalogPath)) {
        return false;
    }
    // The column items are added before the offscreen image exists; RedrawAll draws them into it
    // further down.
    LayoutCollapsed();
    setWindowTitle(QString::fromLatin1(kTitle));

    // CreatePanels derives the panel area from ScreenOrigin rather than pos(), and moveEvent does
    // nothing yet because m_started is still false.
    move(ScreenOrigin());

    m_backgroundId = kBmpBackground;
    // The offscreen image spans the whole window; the background goes in first so every later
    // drawing lies over it.
    m_dc = std::make_unique<CSafeDC>(this, QRect(0, 0, kWidth, kHeight));
    m_dc->DrawBitmap(m_backgroundId, 0, 0, kWidth, kHeight);

    // The panels list their ports through the monitor from their creation on.
    m_portMonitor = std::make_unique<CPortMonitor>();
    // With deviceChange false the ports were only listed, with nothing arriving or leaving, and
    // the panels are not told.
    connect(m_portMonitor.get(), &CPortMonitor::PortsListed, this, [this](bool deviceChange) {
        if (!deviceChange) return;
        for (CPanelBase* panel : m_panels) {
            if (panel != nullptr) panel->OnDeviceChange();
        }
    });
    m_portMonitor->Start();
    // The upgrade history's trouble is told once for each kind; the upgrade goes on without it.
    connect(&CRunHistory::Instance(), &CRunHistory::Problem, this, [this](const QString& message) {
        ShowNotice(this, message, QStringLiteral("Upgrades go on; this one may not be recorded."));
    });
    CreatePanels();

    // Both buttons stay hidden until the panels, column and version text are in place, and are
    // shown together at the end.
    m_close = new CSkinButtonEx(this);
    m_close->setGeometry(777, 2, 19, 20);
    m_close->SetBitmaps(386, 384, 385, 386);
    m_close->setToolTip(QStringLiteral("Close"));
    m_close->hide();
    m_minimise = new CSkinButtonEx(this);
    m_minimise->setGeometry(758, 2, 19, 20);
    m_minimise->SetBitmaps(392, 390, 391, 392);
    m_minimise->setToolTip(QStringLiteral("Minimise"));
    m_minimise->hide();
    // No focus and this filter mean key presses on the buttons reach eventFilter and are dropped
    // there.
    for (CSkinButtonEx* button : {m_close, m_minimise}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->installEventFilter(this);
    }
    connect(m_close, &QPushButton::clicked, this, [this] { OnCommand(kCmdClose); });
    connect(m_minimise, &QPushButton::clicked, this, [this] { OnCommand(kCmdMinimise); });

    // m_panelIndex is still -1 here, so ShowPage goes through and the generic panel becomes the
    // first page shown.
    ShowAutoIdentPage();

    m_icon = QIcon(QPixmap::fromImage(CSkinProvider::GetInstance().ProgramIcon(64)));
    m_icon.addPixmap(QPixmap::fromImage(CSkinProvider::GetInstance().ProgramIcon(32)));
    m_icon.addPixmap(QPixmap::fromImage(CSkinProvider::GetInstance().ProgramIcon(16)));
    setWindowIcon(m_icon);

    m_panels[kGeneric]->MoveToScreenRect(m_panelArea);
    m_panels[kGeneric]->show();
    // The column needs its owner before RedrawAll draws the items laid out at the start.
    m_column.SetOwner(this);
    m_column.RedrawAll(m_dc.get());
    DrawVersionText();

    m_minimise->show();
    m_close->show();
    // From here on mouse, move and leave events are acted on.
    m_started = true;
    return true;
}

// Each slot is filled only when empty, so panels that already exist are kept. The DTC panel loads
// its table before it is stored.
void CKestrixDlg::CreatePanels() {
    auto slot = [this](int index) -> CPanelBase*& { return m_panels[static_cast<size_t>(index)]; };
    if (slot(kRk110) == nullptr) {
        slot(kRk110) = new CUpgradeRK110Dlg(this, this);
    }
    if (slot(kPq310) == nullptr) {
        slot(kPq310) = new CUpgradePQ310Dlg(this, this);
    }
    if (slot(kRk120) == nullptr) {
        slot(kRk120) = new CUpgradeRK120Dlg(this, this);
    }
    if (slot(kManual) == nullptr) {
        slot(kManual) = new CDlgManual(this);
    }
    if (slot(kDtc) == nullptr) {
        auto* dtc = new CDlgDtcLookup(this);
        dtc->LoadTable();
        slot(kDtc) = dtc;
    }
    if (slot(kGeneric) == nullptr) {
        slot(kGeneric) = new CUpgradeDlgNew(this, this);
    }
    if (slot(kHistory) == nullptr) {
        slot(kHistory) = new CHistoryPanel(this);
    }
    for (CPanelBase* panel : m_panels) {
        // The pointer left the column for a panel: the column is drawn plain again.
        connect(panel, &CPanelBase::PointerOver, this, [this] { ResetColumn(); });
    }
    // Example: a 1920 x 1080 screen gives the origin (560, 240) and the panel area (717, 316)
    // sized 617 x 486, in screen coordinates.
    m_panelArea = QRect(ScreenOrigin() + kPanelOffset, kPanelSize);
}

// Example: a 1024 x 768 screen gives (112, 84).
QPoint CKestrixDlg::ScreenOrigin() {
    // Centred on the primary screen; the halves truncate toward zero, so a screen smaller than
    // the window gives a negative corner.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the size equals the window, so the origin is (0, 0).
    const QSize size = screen != nullptr ? screen->geometry().size() : QSize(kWidth, kHeight);
    return QPoint((size.width() - kWidth) / 2, (size.height() - kHeight) / 2);
}

void CKestrixDlg::DestroyPanels() {
    // Each slot is nulled after its delete, so later loops over m_panels skip it and a second call
    // deletes nothing.
    for (int index : {kPq310, kRk110, kRk120, kManual, kDtc, kGeneric, kHistory}) {
        delete m_panels[static_cast<size_t>(index)];
        m_panels[static_cast<size_t>(index)] = nullptr;
    }
}

// Panels are hidden without being destroyed; the kRk120 panel also releases its port.
void CKestrixDlg::HideAllPanels() {
    for (int index : {kPq310, kRk110, kRk120, kManual, kDtc, kGeneric, kHistory}) {
        CPanelBase* panel = m_panels[static_cast<size_t>(index)];
        if (panel == nullptr) {
            continue;
        }
        if (index == kRk120) {
            panel->ReleasePort();
        }
        panel->hide();
    }
}

// The active flag is cleared only on the four upgrade panels.
void CKestrixDlg::ClearActiveFlags() {
    for (int index : {kPq310, kRk110, kRk120, kGeneric}) {
        if (CPanelBase* panel = m_panels[static_cast<size_t>(index)]) {
            panel->SetActive(false);
        }
    }
}

// Does nothing when the row's panel does not exist.
void CKestrixDlg::SelectProduct(const ProductRow& row) {
    CPanelBase* panel = m_panels[static_cast<size_t>(row.panel)];
    if (panel == nullptr) {
        return;
    }
    // Both indices are compared because several products share one panel; another product on the
    // same panel takes the full path.
    if (m_panelIndex == row.panel && m_productIndex == row.devType) {
        // The same product again: the panel only looks for its device once more.
        panel->StartPanelTimer(CPanelBase::kTimerShow, kRecheckDelayMs);
        return;
    }
    m_panelIndex = row.panel;
    m_productIndex = row.devType;
    // The product must be in the core table, since the lookup's result is dereferenced.
    const std::string_view code = FindProductByDevType(row.devType)->code;
    m_productCode = QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size()));
    m_column.SetMarkedId(row.commandId);
    // Every panel is hidden and deactivated before the picked one is activated, so exactly one is
    // active and shown.
    HideAllPanels();
    ClearActiveFlags();
    panel->SetActive(true);
    panel->SetProductKind(row.devType);
    // Every product's boxes show its own remembered paths: a row that skipped this kept the
    // product shown before's file in the box while Update judged the new product's empty path.
    panel->ShowFilePaths();
    // The area is set before ShowInArea, which shows the panel in that area.
    panel->SetArea(m_panelArea);
    panel->ShowInArea(m_panelArea);
    // Mode 0 redraws even when the page code equals the last one drawn.
    RedrawPage(row.page, 0);
}

// Returns early when the panel is already shown, with no recheck as in SelectProduct.
// m_productIndex is left as it was, so reopening a group after the manual still returns to the
// product picked last.
void CKestrixDlg::ShowPage(int panelIndex, const char* code, int pageCode) {
    CPanelBase* panel = m_panels[static_cast<size_t>(panelIndex)];
    if (m_panelIndex == panelIndex || panel == nullptr) {
        return;
    }
    m_panelIndex = panelIndex;
    m_productCode = QString::fromLatin1(code);
    m_column.SetMarkedId(pageCode);
    HideAllPanels();
    ClearActiveFlags();
    panel->SetArea(m_panelArea);
    if (panelIndex == kManual) {
        panel->StartPanelTimer(CPanelBase::kTimerShow, kManualShowDelayMs);
    } else {
        // Among the non-product pages only the generic panel carries an active flag.
        if (panelIndex == kGeneric) {
            panel->SetActive(true);
        }
        panel->ShowInArea(m_panelArea);
    }
    RedrawPage(pageCode, 0);
}

void CKestrixDlg::ShowManualPage() {
    ShowPage(kManual, "MANUAL", kCmdManual);
}
void CKestrixDlg::ShowDtcPage() {
    ShowPage(kDtc, "DTCLookup", kCmdDtc);
}
void CKestrixDlg::ShowHistoryPage() {
    ShowPage(kHistory, "HISTORY", kCmdHistory);
}
void CKestrixDlg::ShowAutoIdentPage() {
    ShowPage(kGeneric, "AutoIdent", kCmdAutoIdent);
}

// Example: with no product of the code reader group picked yet, the code reader header picks
// dev_type::kRk110, its firstPick.
void CKestrixDlg::ReopenGroup(ProductGroup group) {
    // The product of the group picked last, else the group's first.
    const int32_t devType =
        IsInGroup(m_productIndex, group) ? m_productIndex : ColumnOf(group).firstPick;
    SelectProduct(*RowByDevType(devType));
}

void CKestrixDlg::ReopenCodeReader() {
    ReopenGroup(ProductGroup::CodeReader);
}

void CKestrixDlg::ReopenTyreTool() {
    ReopenGroup(ProductGroup::TyreTool);
}

// Example with the code readers open: the code reader header takes 75 to 100, the first product
// starts at 107 and each further one 22 lower, and the tyre tool header starts at 100 + 227 = 327.
// AddItem appends, so callers clear the column first.
void CKestrixDlg::LayoutColumn(std::optional<ProductGroup> open) {
    int top = kColumnTop;
    for (const ColumnHeader& header : kHeaders) {
        m_column.AddItem(header.normal, header.pressed, header.hover, kHeaderLeft, top,
                         kHeaderRight, top + kHeaderHeight, header.commandId);
        top += kHeaderHeight;
        if (!open || ColumnOf(*open).header != header.commandId) continue;
        int itemTop = top + kListGap;
        for (const Product& product : Products()) {
            if (product.group != *open) continue;
            const ProductRow& row = *RowByDevType(product.devType);
            m_column.AddItem(row.normal, row.pressed, row.hover, kProductLeft, itemTop,
                             kProductRight, itemTop + kProductHeight, row.commandId);
            itemTop += kProductHeight;
        }
        // The headers below move down by the group's fixed list height, however many products were
        // listed.
        top += ColumnOf(*open).listHeight;
    }
    // Draws into the offscreen image only; callers request the screen update.
    m_column.DrawAll(m_dc.get());
}

void CKestrixDlg::LayoutCollapsed() {
    LayoutColumn(std::nullopt);
}

void CKestrixDlg::LayoutCodeReaders() {
    LayoutColumn(ProductGroup::CodeReader);
}

void CKestrixDlg::LayoutTyreTools() {
    LayoutColumn(ProductGroup::TyreTool);
}

// A code reader click always goes through SelectProduct, so clicking the shown one rechecks its
// device; a tyre tool click on the shown product does nothing.
void CKestrixDlg::OnProductItem(const ProductRow& row) {
    const Product* product = FindProductByDevType(row.devType);
    switch (product->group) {
        case ProductGroup::CodeReader:
            SelectProduct(row);
            // The page's column background covered the items: they come back over it.
            m_column.DrawAll(m_dc.get());
            break;
        case ProductGroup::TyreTool:
            // The tyre tool shown already stays as it is.
            if (m_productIndex == row.devType) break;
            SelectProduct(row);
            // The column is rebuilt and drawn again, which also puts its items back over the
            // column background RedrawPage drew.
            m_column.Clear();
            LayoutTyreTools();
            break;
    }
}

// Product items are tried first, then the headers. Each header branch clears the column and lays
// it out again so that only the right list is open.
void CKestrixDlg::OnColumnCommand(int id) {
    if (const ProductRow* row = RowByCommand(id)) {
        OnProductItem(*row);
        update(kColumnRect);
        return;
    }
    switch (id) {
        case kCmdReopenCodeReader:
            ReopenCodeReader();
            m_column.Clear();
            LayoutCodeReaders();
            break;
        case kCmdReopenTyreTool:
            ReopenTyreTool();
            m_column.Clear();
            LayoutTyreTools();
            break;
        case kCmdDtc:
            ShowDtcPage();
            m_column.Clear();
            LayoutCollapsed();
            break;
        case kCmdManual:
            ShowManualPage();
            m_column.Clear();
            LayoutCollapsed();
            break;
        case kCmdHistory:
            ShowHistoryPage();
            m_column.Clear();
            LayoutCollapsed();
            break;
        case kCmdAutoIdent:
            ShowAutoIdentPage();
            m_column.Clear();
            LayoutCollapsed();
            break;
        default:
            // Unknown ids leave the screen untouched.
            return;
    }
    // Only the column is repainted here; RedrawPage has already asked for a whole-window repaint
    // when it drew a page.
    update(kColumnRect);
}

// The same picks as OnColumnCommand without rebuilding the column; close and minimise are reached
// only through here, from their buttons.
void CKestrixDlg::OnCommand(int id) {
    if (const ProductRow* row = RowByCommand(id)) {
        SelectProduct(*row);
        return;
    }
    switch (id) {
        case kCmdReopenCodeReader:
            ReopenCodeReader();
            break;
        case kCmdReopenTyreTool:
            ReopenTyreTool();
            break;
        case kCmdManual:
            ShowManualPage();
            break;
        case kCmdDtc:
            ShowDtcPage();
            break;
        case kCmdHistory:
            ShowHistoryPage();
            break;
        case kCmdClose:
            CloseWindow();
            break;
        case kCmdMinimise:
            showMinimized();
            break;
        default:
            break;
    }
}

// Null for page codes PanelIndexForPage does not map, manual, DTC and history among them.
CPanelBase* CKestrixDlg::PanelForPage(int page) const {
    const int index = PanelIndexForPage(page);
    return index < 0 ? nullptr : m_panels[static_cast<size_t>(index)];
}

// Mode 1 skips a redraw of the page drawn last, mode 2 only forgets the last page so the next mode
// 1 call draws, and mode 0 always draws. The page code is recorded even when nothing could be
// drawn.
void CKestrixDlg::RedrawPage(int pageCode, int mode) {
    if (mode == 1 && pageCode == m_lastPage) {
        return;
    }
    if (mode == 2) {
        m_lastPage = 0;
        return;
    }
    if (m_dc) {
        const bool plainPage =
            pageCode == kCmdManual || pageCode == kCmdDtc || pageCode == kCmdHistory;
        CPanelBase* panel = PanelForPage(pageCode);
        if (plainPage || panel != nullptr) {
            // The column background and the banner are drawn only for a page this method knows; an
            // unknown code leaves the image as it is.
            m_dc->DrawBitmap(kBmpColumn, kColumnRect.left(), kColumnRect.top(),
                             kColumnRect.right() + 1, kColumnRect.bottom() + 1);
            m_dc->DrawBitmap(kBmpBanner, kBannerRect.left(), kBannerRect.top(),
                             kBannerRect.right() + 1, kBannerRect.bottom() + 1);
        }
        if (panel != nullptr) {
            const QRect area = panel->Area();
            // The panel area is in screen coordinates; subtracting the window's top-left makes it
            // window-local. Example: window at (560, 240) and area at (717, 316) give (157, 76),
            // kPanelOffset.
            const QPoint at = area.topLeft() - geometry().topLeft();
            m_dc->DrawBitmap(panel->GetBackgroundId(), at.x(), at.y(), at.x() + area.width(),
                             at.y() + area.height());
            // Only product pages have a picture; the auto-identification page gets its panel
            // background without one.
            if (const ProductRow* row = RowByPage(pageCode)) {
                m_dc->DrawBitmap(row->picture, kPictureRect.left(), kPictureRect.top(),
                                 kPictureRect.right() + 1, kPictureRect.bottom() + 1);
            }
        }
        if (plainPage || panel != nullptr) {
            DrawVersionText();
            if (panel != nullptr) {
                // The panel refreshes and shows itself after its background is already in the
                // image.
                panel->RefreshDevice();
                panel->show();
            }
            update();
        }
    }
    m_lastPage = pageCode;
}

// Does nothing before StartUp builds the image or after close releases it.
void CKestrixDlg::DrawVersionText() {
    if (!m_dc) {
        return;
    }
    // The text is drawn over the chip's own pixels each time, never over an earlier text.
    m_dc->DrawImage(CSkinProvider::GetInstance().Bitmap(m_backgroundId).copy(kVersionRect),
                    kVersionRect.left(), kVersionRect.top());
    // The colour is put back so the panels, which share this image, keep drawing in theirs.
    const QColor saved = m_dc->GetTextColor();
    m_dc->SetTextColor(Qt::black);
    m_dc->SelectFontIndex(1);
    const std::string version = CConfigHelper::GetInstance().GetCatalogVersion();
    m_dc->DrawTextIn(QString::fromStdString(version), kVersionRect.left(), kVersionRect.top(),
                     kVersionRect.right() + 1, kVersionRect.bottom() + 1, CSafeDC::kDtDefault);
    m_dc->SetTextColor(saved);
}

// Reads the kRk120 slot even when another panel is shown.
bool CKestrixDlg::InputBlocked() const {
    const CPanelBase* rk120 = m_panels[kRk120];
    return rk120 != nullptr && rk120->GetLastByteMark() != 0;
}

// Installed on the application, so this filter sees events of every widget; returning true
// swallows the event.
bool CKestrixDlg::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            // While a handheld is printing to the RK120 panel the pointer does nothing.
            if (InputBlocked()) {
                return true;
            }
            break;
        case QEvent::KeyPress:
            // Keys that reach the window itself (not a panel's field) are dropped: Escape and
            // Enter never close it.
            if (watched == this || watched == m_close || watched == m_minimise) {
                return true;
            }
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

// Black before StartUp builds the image and after closing releases it; otherwise the image is
// copied out.
void CKestrixDlg::paintEvent(QPaintEvent*) {
    if (!m_dc) {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        return;
    }
    m_dc->Flush();
}

// GetItemRect is called through a non-const reference.
QRect CKestrixDlg::ItemRectInClient(int index) const {
    return const_cast<CButtonGroup&>(m_column).GetItemRect(index);
}

// A left press in the column only marks the pressed item; anywhere else it starts a window drag.
void CKestrixDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_started) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    if (m_column.IsInColumn(point)) {
        const int hit = m_column.HitTest(point);
        // Track draws the pressed image into the offscreen image; only that item's rectangle is
        // repainted.
        m_column.Track(m_dc.get(), point, CButtonGroup::kPressed);
        if (hit >= 0) {
            update(ItemRectInClient(hit));
        }
        return;
    }
    // Global coordinates are used because the window moves under the pointer. Example: pressed at
    // (600, 300) with the window at (560, 240); at (650, 320) the delta is (50, 20) and the window
    // goes to (610, 260).
    m_dragStart = event->globalPosition().toPoint();
    m_startRect = frameGeometry();
    m_dragging = true;
    QWidget::mousePressEvent(event);
}

void CKestrixDlg::mouseMoveEvent(QMouseEvent* event) {
    if (!m_started) {
        return;
    }
    if (m_dragging) {
        const QPoint delta = event->globalPosition().toPoint() - m_dragStart;
        move(m_startRect.topLeft() + delta);
        // The panel area follows at once; moveEvent then applies the window's actual position.
        ApplyPanelArea(m_startRect.topLeft() + delta);
        return;
    }
    const QPoint point = event->position().toPoint();
    const int found = m_column.Track(m_dc.get(), point, CButtonGroup::kHover);
    if (found >= 0) {
        // When the hover moves to another item, the previous item's rectangle is repainted as
        // well, so whatever Track drew there reaches the screen.
        if (found != m_column.GetHoverIndex()) {
            const int previous = m_column.GetHoverIndex();
            if (previous >= 0 && previous < m_column.GetCount()) {
                update(ItemRectInClient(previous));
            }
        }
        m_column.SetHoverIndex(found);
        m_hoverShown = true;
        update(ItemRectInClient(found));
    } else {
        const int hover = m_column.GetHoverIndex();
        if (hover >= 0 && hover < m_column.GetCount()) {
            m_column.DrawItemImage(m_dc.get(), hover, CButtonGroup::kNormal);
            update(ItemRectInClient(hover));
        }
        m_hoverShown = false;
    }
    QWidget::mouseMoveEvent(event);
}

// A column click fires only when the release hits the same item the press hit; a release that ends
// a drag fires nothing.
void CKestrixDlg::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_started) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    const bool wasDragging = m_dragging;
    // A drag ends with the button, wherever the pointer is released.
    m_dragging = false;
    if (!wasDragging && m_column.IsInColumn(point)) {
        const int pressed = m_column.GetPressedIndex();
        const int hit = m_column.HitTest(point);
        if (hit >= 0 && hit == pressed) {
            // The hit index is made current so GetCurrentId yields its command id.
            m_column.SetCurrentIndex(hit);
            OnColumnCommand(m_column.GetCurrentId());
        }
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// m_panelArea is in screen coordinates, while the panel's own geometry stays window-local at
// kPanelOffset. Only the shown panel is updated; the others get the area when ShowPage or
// SelectProduct shows them.
void CKestrixDlg::ApplyPanelArea(const QPoint& windowTopLeft) {
    m_panelArea = QRect(windowTopLeft + kPanelOffset, kPanelSize);
    if (m_panelIndex >= 0 && m_panelIndex < kPanelCount) {
        if (CPanelBase* panel = m_panels[static_cast<size_t>(m_panelIndex)]) {
            panel->SetArea(m_panelArea);
            panel->setGeometry(QRect(kPanelOffset, kPanelSize));
        }
    }
}

void CKestrixDlg::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Wherever the window really lies (a window manager may place it), the panel area follows.
    if (m_started) {
        ApplyPanelArea(pos());
    }
}

// Accepted so the key goes no further.
void CKestrixDlg::keyPressEvent(QKeyEvent* event) {
    event->accept();
}

// Reached from every panel's PointerOver signal and from leaveEvent.
void CKestrixDlg::ResetColumn() {
    m_column.RedrawAll(m_dc.get());
    // The pointer left the column for a panel or another window: a hovered item must not stay
    // lit on the screen.
    if (m_hoverShown) {
        m_hoverShown = false;
        update(kColumnRect);
    }
}

void CKestrixDlg::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (m_started) {
        ResetColumn();
    }
}

// m_closed makes a second call, and the closeEvent that close() raises, skip the teardown. The
// buttons' bitmaps are freed only on this path.
void CKestrixDlg::CloseWindow() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_dc.reset();
    DestroyPanels();
    if (m_close != nullptr) m_close->FreeBitmaps();
    if (m_minimise != nullptr) m_minimise->FreeBitmaps();
    close();
}

// A close from the platform tears down here when CloseWindow has not; the event is accepted and
// Closed is emitted on every close event.
void CKestrixDlg::closeEvent(QCloseEvent* event) {
    if (!m_closed) {
        m_closed = true;
        m_dc.reset();
        DestroyPanels();
    }
    event->accept();
    emit Closed();
}

}  // namespace kestrix
