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
#include "gui/controls/PanelBase.h"
#include "gui/controls/SafeDC.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/skin/SkinProvider.h"
#include "gui/tools/DlgDtcLookup.h"
#include "gui/tools/DlgManual.h"
#include "gui/workflows/PortMonitor.h"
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
constexpr QRect kColumnRect(QPoint(0, 75), QPoint(156, 576));     // (0, 75, 157, 577)
constexpr QRect kBannerRect(QPoint(504, 50), QPoint(773, 101));   // (504, 50, 774, 102)
constexpr QRect kPictureRect(QPoint(21, 422), QPoint(133, 576));  // (21, 422, 134, 577)
constexpr QRect kVersionRect(QPoint(300, 39), QPoint(391, 50));   // (300, 39, 392, 51)
constexpr int kPanelBackgroundGeneric = 314;
constexpr int kRecheckDelayMs = 1;
constexpr int kManualShowDelayMs = 5;

const CKestrixDlg::ProductRow kProducts[] = {
    {100, "RK110", 1, CKestrixDlg::kRk110, true, 109, 451},
    {161, "RK115", 15, CKestrixDlg::kRk110, true, 161, 471},
    {162, "RK140", 16, CKestrixDlg::kRk110, false, 162, 476},
    {163, "RK145", 17, CKestrixDlg::kRk110, false, 163, 481},
    {160, "RK160", 14, CKestrixDlg::kRk110, false, 160, 486},
    {151, "PQ340", 7, CKestrixDlg::kRk110, true, 151, 450},
    {158, "PQ380", 11, CKestrixDlg::kRk110, false, 158, 340},
    {103, "RK120", 2, CKestrixDlg::kRk120, true, 110, 344},
    {104, "RK125", 4, CKestrixDlg::kRk120, true, 111, 345},
    {105, "RK130", 3, CKestrixDlg::kRk120, true, 112, 346},
    {107, "RK135", 9, CKestrixDlg::kRk120, true, 113, 347},
    {108, "VN260", 6, CKestrixDlg::kRk120, true, 115, 343},
    {152, "PQ310", 8, CKestrixDlg::kPq310, false, 152, 449},
    {159, "KORA", 12, CKestrixDlg::kPq310, false, 159, 461},
};

// Column items: images (normal, pressed, hover) by command id.
struct ColumnImages {
    int commandId;
    int normal, pressed, hover;
};
constexpr ColumnImages kColumnImages[] = {
    {129, 306, 308, 307}, {150, 351, 353, 354}, {140, 311, 313, 312}, {125, 298, 300, 299},
    {126, 499, 501, 500}, {100, 276, 275, 274}, {103, 280, 279, 278}, {105, 288, 287, 286},
    {104, 284, 283, 282}, {107, 292, 291, 290}, {108, 438, 436, 437}, {161, 474, 475, 473},
    {162, 479, 480, 478}, {163, 484, 485, 483}, {160, 489, 490, 488}, {152, 444, 442, 443},
    {151, 445, 447, 448}, {158, 454, 457, 459}, {159, 470, 467, 466}};

constexpr int kHeaderLeft = 0, kHeaderRight = 155, kHeaderHeight = 25;
constexpr int kProductLeft = 5, kProductRight = 142, kProductHeight = 22;

void AddColumnItem(CButtonGroup& column, int commandId, int left, int top, int right, int bottom) {
    for (const ColumnImages& c : kColumnImages) {
        if (c.commandId == commandId) {
            column.AddItem(c.normal, c.pressed, c.hover, left, top, right, bottom, commandId);
            return;
        }
    }
}

void AddHeader(CButtonGroup& column, int commandId, int top) {
    AddColumnItem(column, commandId, kHeaderLeft, top, kHeaderRight, top + kHeaderHeight);
}

void AddProduct(CButtonGroup& column, int commandId, int top) {
    AddColumnItem(column, commandId, kProductLeft, top, kProductRight, top + kProductHeight);
}

bool IsProductPage(int page) {
    return (page >= 109 && page <= 113) || page == 115 || page == 151 || page == 152 ||
           (page >= 158 && page <= 163);
}

}  // namespace

const CKestrixDlg::ProductRow* CKestrixDlg::FindProduct(int commandId) {
    for (const ProductRow& row : kProducts) {
        if (row.commandId == commandId) {
            return &row;
        }
    }
    return nullptr;
}

const CKestrixDlg::ProductRow* CKestrixDlg::FindProductByDevType(int devType) {
    for (const ProductRow& row : kProducts) {
        if (row.devType == devType) {
            return &row;
        }
    }
    return nullptr;
}

CKestrixDlg::CKestrixDlg(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFixedSize(kWidth, kHeight);
    installEventFilter(this);
    qApp->installEventFilter(this);
}

CKestrixDlg::~CKestrixDlg() {
    qApp->removeEventFilter(this);
    m_dc.reset();
    DestroyPanels();
    m_portMonitor.reset();
}

bool CKestrixDlg::StartUp() {
    CConfigHelper& catalogue = CConfigHelper::GetInstance();
    if (m_catalogPath.empty()) m_catalogPath = catalogue.GetConfigPath();
    if (!catalogue.LoadConfig(m_catalogPath)) {
        return false;
    }
    LayoutCollapsed();
    setWindowTitle(QString::fromLatin1(kTitle));

    move(ScreenOrigin());

    m_backgroundId = kBmpBackground;
    m_dc = std::make_unique<CSafeDC>(this, QRect(0, 0, kWidth, kHeight));
    m_dc->DrawBitmap(m_backgroundId, 0, 0, kWidth, kHeight);

    // The panels list their ports through the monitor from their creation on.
    m_portMonitor = std::make_unique<CPortMonitor>();
    connect(m_portMonitor.get(), &CPortMonitor::PortsListed, this, [this](bool deviceChange) {
        if (!deviceChange) return;
        for (CPanelBase* panel : m_panels) {
            if (panel != nullptr) panel->OnDeviceChange();
        }
    });
    m_portMonitor->Start();
    CreatePanels();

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
    for (CSkinButtonEx* button : {m_close, m_minimise}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->installEventFilter(this);
    }
    connect(m_close, &QPushButton::clicked, this, [this] { OnCommand(kCmdClose); });
    connect(m_minimise, &QPushButton::clicked, this, [this] { OnCommand(kCmdMinimise); });

    ShowAutoIdentPage();

    m_icon = QIcon(QPixmap::fromImage(CSkinProvider::GetInstance().ProgramIcon(64)));
    m_icon.addPixmap(QPixmap::fromImage(CSkinProvider::GetInstance().ProgramIcon(32)));
    m_icon.addPixmap(QPixmap::fromImage(CSkinProvider::GetInstance().ProgramIcon(16)));
    setWindowIcon(m_icon);

    m_panels[kGeneric]->MoveToScreenRect(m_panelArea);
    m_panels[kGeneric]->show();
    m_column.SetOwner(this);
    m_column.RedrawAll(m_dc.get());
    DrawVersionText();

    m_minimise->show();
    m_close->show();
    m_started = true;
    return true;
}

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
    for (CPanelBase* panel : m_panels) {
        // The pointer left the column for a panel: the column is drawn plain again.
        connect(panel, &CPanelBase::PointerOver, this, [this] { ResetColumn(); });
    }
    m_panelArea = QRect(ScreenOrigin() + kPanelOffset, kPanelSize);
}

QPoint CKestrixDlg::ScreenOrigin() {
    // Centred on the primary screen; the halves truncate toward zero, so a screen smaller than
    // the window gives a negative corner.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = screen != nullptr ? screen->geometry().size() : QSize(kWidth, kHeight);
    return QPoint((size.width() - kWidth) / 2, (size.height() - kHeight) / 2);
}

void CKestrixDlg::DestroyPanels() {
    for (int index : {kPq310, kRk110, kRk120, kManual, kDtc, kGeneric}) {
        delete m_panels[static_cast<size_t>(index)];
        m_panels[static_cast<size_t>(index)] = nullptr;
    }
}

void CKestrixDlg::HideAllPanels() {
    for (int index : {kPq310, kRk110, kRk120, kManual, kDtc, kGeneric}) {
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

void CKestrixDlg::ClearActiveFlags() {
    for (int index : {kPq310, kRk110, kRk120, kGeneric}) {
        if (CPanelBase* panel = m_panels[static_cast<size_t>(index)]) {
            panel->SetActive(false);
        }
    }
}

void CKestrixDlg::SelectProduct(const ProductRow& row) {
    CPanelBase* panel = m_panels[static_cast<size_t>(row.panel)];
    if (panel == nullptr) {
        return;
    }
    if (m_panelIndex == row.panel && m_productIndex == row.devType) {
        // The same product again: the panel only looks for its device once more.
        panel->StartPanelTimer(CPanelBase::kTimerShow, kRecheckDelayMs);
        return;
    }
    m_panelIndex = row.panel;
    m_productIndex = row.devType;
    m_productCode = QString::fromLatin1(row.code);
    m_column.SetMarkedId(row.commandId);
    HideAllPanels();
    ClearActiveFlags();
    panel->SetActive(true);
    panel->SetProductKind(row.devType);
    // Every product's boxes show its own remembered paths: a row that skipped this kept the
    // product shown before's file in the box while Update judged the new product's empty path.
    panel->ShowFilePaths();
    panel->SetArea(m_panelArea);
    panel->ShowInArea(m_panelArea);
    RedrawPage(row.page, 0);
}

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
void CKestrixDlg::ShowAutoIdentPage() {
    ShowPage(kGeneric, "AutoIdent", kCmdAutoIdent);
}

void CKestrixDlg::ReopenCodeReader() {
    // The last code reader picked, or RK110 when none (or a tyre tool) was.
    constexpr int kCodeReaders[] = {2, 3, 4, 6, 9, 14, 15, 16, 17};
    for (int kind : kCodeReaders) {
        if (m_productIndex == kind) {
            SelectProduct(*FindProductByDevType(kind));
            return;
        }
    }
    SelectProduct(*FindProduct(100));
}

void CKestrixDlg::ReopenTyreTool() {
    const int kind = m_productIndex;
    const int command = kind == 7 ? 151 : kind == 8 ? 152 : kind == 12 ? 159 : 158;
    SelectProduct(*FindProduct(command));
}

void CKestrixDlg::LayoutCollapsed() {
    AddHeader(m_column, 129, 75);
    AddHeader(m_column, 150, 100);
    AddHeader(m_column, 140, 125);
    AddHeader(m_column, 125, 150);
    AddHeader(m_column, 126, 175);
    m_column.DrawAll(m_dc.get());
}

void CKestrixDlg::LayoutCodeReaders() {
    AddHeader(m_column, 129, 75);
    int top = 107;
    for (int id : {100, 103, 105, 104, 107, 108, 161, 162, 163, 160}) {
        AddProduct(m_column, id, top);
        top += kProductHeight;
    }
    AddHeader(m_column, 150, 327);
    AddHeader(m_column, 140, 352);
    AddHeader(m_column, 125, 377);
    AddHeader(m_column, 126, 402);
    m_column.DrawAll(m_dc.get());
}

void CKestrixDlg::LayoutTyreTools() {
    AddHeader(m_column, 129, 75);
    AddHeader(m_column, 150, 100);
    int top = 132;
    for (int id : {152, 151, 158, 159}) {
        AddProduct(m_column, id, top);
        top += kProductHeight;
    }
    AddHeader(m_column, 140, 227);
    AddHeader(m_column, 125, 252);
    AddHeader(m_column, 126, 277);
    m_column.DrawAll(m_dc.get());
}

void CKestrixDlg::OnColumnCommand(int id) {
    switch (id) {
        case 100:
        case 103:
        case 104:
        case 105:
        case 107:
        case 108:
        case 160:
        case 161:
        case 162:
        case 163:
            SelectProduct(*FindProduct(id));
            // The page's column background covered the items: they come back over it.
            m_column.DrawAll(m_dc.get());
            break;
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
        case 151:
        case 152:
        case 158:
        case 159: {
            const ProductRow* row = FindProduct(id);
            if (m_productIndex == row->devType) {
                break;
            }
            SelectProduct(*row);
            m_column.Clear();
            LayoutTyreTools();
            break;
        }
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
        case kCmdAutoIdent:
            ShowAutoIdentPage();
            m_column.Clear();
            LayoutCollapsed();
            break;
        default:
            return;
    }
    update(kColumnRect);
}

void CKestrixDlg::OnCommand(int id) {
    if (const ProductRow* row = FindProduct(id)) {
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

CPanelBase* CKestrixDlg::PanelForPage(int page) const {
    switch (page) {
        case 109:
        case 151:
        case 158:
        case 160:
        case 161:
        case 162:
        case 163:
            return m_panels[kRk110];
        case 110:
        case 111:
        case 112:
        case 113:
        case 115:
            return m_panels[kRk120];
        case 152:
        case 159:
            return m_panels[kPq310];
        case kCmdAutoIdent:
            return m_panels[kGeneric];
        default:
            return nullptr;
    }
}

void CKestrixDlg::RedrawPage(int pageCode, int mode) {
    if (mode == 1 && pageCode == m_lastPage) {
        return;
    }
    if (mode == 2) {
        m_lastPage = 0;
        return;
    }
    if (m_dc) {
        const bool plainPage = pageCode == kCmdManual || pageCode == kCmdDtc;
        CPanelBase* panel = PanelForPage(pageCode);
        if (plainPage || panel != nullptr) {
            m_dc->DrawBitmap(kBmpColumn, kColumnRect.left(), kColumnRect.top(),
                             kColumnRect.right() + 1, kColumnRect.bottom() + 1);
            m_dc->DrawBitmap(kBmpBanner, kBannerRect.left(), kBannerRect.top(),
                             kBannerRect.right() + 1, kBannerRect.bottom() + 1);
        }
        if (panel != nullptr) {
            const QRect area = panel->Area();
            const QPoint at = area.topLeft() - geometry().topLeft();
            m_dc->DrawBitmap(panel->GetBackgroundId(), at.x(), at.y(), at.x() + area.width(),
                             at.y() + area.height());
            if (IsProductPage(pageCode)) {
                for (const ProductRow& row : kProducts) {
                    if (row.page == pageCode) {
                        m_dc->DrawBitmap(row.picture, kPictureRect.left(), kPictureRect.top(),
                                         kPictureRect.right() + 1, kPictureRect.bottom() + 1);
                    }
                }
            }
        }
        if (plainPage || panel != nullptr) {
            DrawVersionText();
            if (panel != nullptr) {
                panel->RefreshDevice();
                panel->show();
            }
            update();
        }
    }
    m_lastPage = pageCode;
}

void CKestrixDlg::DrawVersionText() {
    if (!m_dc) {
        return;
    }
    // The text is drawn over the chip's own pixels each time, never over an earlier text.
    m_dc->DrawImage(CSkinProvider::GetInstance().Bitmap(m_backgroundId).copy(kVersionRect),
                    kVersionRect.left(), kVersionRect.top());
    const QColor saved = m_dc->GetTextColor();
    m_dc->SetTextColor(Qt::black);
    m_dc->SelectFontIndex(1);
    const std::string version = CConfigHelper::GetInstance().GetCatalogVersion();
    m_dc->DrawTextIn(QString::fromStdString(version), kVersionRect.left(), kVersionRect.top(),
                     kVersionRect.right() + 1, kVersionRect.bottom() + 1, CSafeDC::kDtDefault);
    m_dc->SetTextColor(saved);
}

bool CKestrixDlg::InputBlocked() const {
    const CPanelBase* rk120 = m_panels[kRk120];
    return rk120 != nullptr && rk120->GetLastByteMark() != 0;
}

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

void CKestrixDlg::paintEvent(QPaintEvent*) {
    if (!m_dc) {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        return;
    }
    m_dc->Flush();
}

QRect CKestrixDlg::ItemRectInClient(int index) const {
    return const_cast<CButtonGroup&>(m_column).GetItemRect(index);
}

void CKestrixDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_started) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    if (m_column.IsInColumn(point)) {
        const int hit = m_column.HitTest(point);
        m_column.Track(m_dc.get(), point, CButtonGroup::kPressed);
        if (hit >= 0) {
            update(ItemRectInClient(hit));
        }
        return;
    }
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
        ApplyPanelArea(m_startRect.topLeft() + delta);
        return;
    }
    const QPoint point = event->position().toPoint();
    const int found = m_column.Track(m_dc.get(), point, CButtonGroup::kHover);
    if (found >= 0) {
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
            m_column.SetCurrentIndex(hit);
            OnColumnCommand(m_column.GetCurrentId());
        }
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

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

void CKestrixDlg::keyPressEvent(QKeyEvent* event) {
    event->accept();
}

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
