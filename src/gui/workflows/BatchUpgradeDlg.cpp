#include "gui/workflows/BatchUpgradeDlg.h"

#include "gui/workflows/PortMessages.h"
#include "gui/workflows/RunHistory.h"

namespace kestrix {

namespace {

// The run tells the window's rows and messages through the row model's feed.
class BatchFeed : public BatchObserver {
  public:
    explicit BatchFeed(std::shared_ptr<CPortRowModel::Feed> feed) : m_feed(std::move(feed)) {}
    void OnRowAdded(size_t index, const std::string& port, const std::string& status) override {
        m_feed->RowAdded(index, {QString::fromStdString(port), QString::fromStdString(status)});
    }
    void OnRowStatus(size_t index, const RowStatus& status) override {
        m_feed->RowStatus(index, QString::fromStdString(status.text),
                          CPortRowModel::MarkOf(status));
    }
    void OnRowRemoved(size_t index) override { m_feed->RowRemoved(index); }
    void OnMessage(const std::string& text) override {
        m_feed->Message(QString::fromStdString(text));
    }
    void OnCloseRequested() override { m_feed->CloseRequested(); }

  private:
    std::shared_ptr<CPortRowModel::Feed> m_feed;
};

const CPortRunDlg::Layout kLayout{
    QStringLiteral("Batch Upgrade"),   {QStringLiteral("Port No"), QStringLiteral("Status")},
    {Qt::AlignHCenter, Qt::AlignLeft}, {148, 300},
    QStringLiteral("Close"),           CBatchUpgradeDlg::kIdList,
    CBatchUpgradeDlg::kIdClose,        QSize(480, 320)};

}  // namespace

struct CBatchUpgradeDlg::Session : PortRunSession<BatchFeed, BatchRun> {
    using PortRunSession::PortRunSession;
};

// The window has no close box: Close (or Escape) stops the run.
CBatchUpgradeDlg::CBatchUpgradeDlg(QWidget* parent)
    : CPortRunDlg(parent, kLayout), m_session(std::make_shared<Session>(m_model.GetFeed())) {
    m_session->run.SetAttemptLog(CRunHistory::Instance().LogFor("batch"));
    setObjectName(QStringLiteral("CBatchUpgradeDlg"));
    CloseButton()->setAutoDefault(false);
    connect(CloseButton(), &QPushButton::clicked, this, &CPortRunDlg::OnClose);
    connect(&m_model, &CPortRowModel::MessageArrived, this, &CBatchUpgradeDlg::ShowMessage);
    connect(&m_model, &CPortRowModel::CloseRequested, this, &CPortRunDlg::OnClose);
    StopOnClose(m_session);
}

CBatchUpgradeDlg::~CBatchUpgradeDlg() = default;

BatchRun& CBatchUpgradeDlg::Run() {
    return m_session->run;
}
void CBatchUpgradeDlg::SetUpdateKind(ImageKind kind) {
    m_session->run.SetUpdateKind(kind);
}
void CBatchUpgradeDlg::SetProduct(const DevTypeInfo& product) {
    m_session->run.SetProduct(product);
}
bool CBatchUpgradeDlg::LoadUpdateImage(const std::string& path) {
    return m_session->run.LoadUpdateImage(path);
}
std::function<bool()> CBatchUpgradeDlg::ImageLoader(const std::string& path) {
    std::shared_ptr<Session> session = m_session;
    return [session, path] { return session->run.LoadUpdateImage(path); };
}
void CBatchUpgradeDlg::SetPortList(PortListSource source) {
    m_session->run.SetPortList(std::move(source));
}

PortWatch::RunHooks CBatchUpgradeDlg::WatchHooks() {
    // The hooks hold a share of the run: the watch may still be in one as the window goes.
    std::shared_ptr<Session> session = m_session;
    return {[session](const std::string& port) { session->run.AddPort(port); },
            [session](const std::string& port, bool sameProduct) {
                if (sameProduct) session->run.RemovePort(port);
            }};
}

void CBatchUpgradeDlg::OnOpened() {
    m_session->run.Open();
    raise();
    activateWindow();
}

void CBatchUpgradeDlg::BeforeFinish() {
    // Statuses written while closing still reach their rows.
    m_model.FlushNow();
}

void CBatchUpgradeDlg::ShowMessage(const QString& text) {
    // Owned by the window under this one: pulling the last device closes this window, and the
    // operator must still read where that device stopped.
    ShowPortMessage(parentWidget() != nullptr ? parentWidget()->window() : nullptr, text);
}

}  // namespace kestrix
