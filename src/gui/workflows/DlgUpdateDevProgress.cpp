/*
 * Wires a progress dialog to a shared session that holds a multi-port run and the adapter feeding
 * its row model. MultiPortFeed receives the run's observer calls as std::string and forwards them
 * to the row model's feed as QString. The dialog's setters pass straight through to the run, and
 * OnOpened builds the rows. Start and Try Again both go to StartOrRetry. The model's signals come
 * back on the dialog to show messages and change the Start button. FileChecker and WatchHooks
 * capture their own share of the session, so their callbacks still reach a live run if the dialog
 * is gone.
 */
#include "gui/workflows/DlgUpdateDevProgress.h"

#include "gui/workflows/PortMessages.h"
#include "gui/workflows/RunHistory.h"

namespace kestrix {

namespace {

// Adapter from the run's observer interface to the row model's feed; it holds no state of its own
// besides the feed.
class MultiPortFeed : public MultiPortObserver {
  public:
    explicit MultiPortFeed(std::shared_ptr<CPortRowModel::Feed> feed) : m_feed(std::move(feed)) {}
    void OnRowAdded(size_t index, const std::string& port, const std::string& file,
                    const std::string& status) override {
        m_feed->RowAdded(index, {QString::fromStdString(port), QString::fromStdString(file),
                                 QString::fromStdString(status)});
    }
    // The row's text and its mark both come from the one RowStatus, and CPortRowModel::MarkOf
    // picks the mark.
    void OnRowStatus(size_t index, const RowStatus& status) override {
        m_feed->RowStatus(index, QString::fromStdString(status.text),
                          CPortRowModel::MarkOf(status));
    }
    void OnRowRemoved(size_t index) override { m_feed->RowRemoved(index); }
    void OnStartAction(const std::string& caption, bool enabled) override {
        m_feed->StartButton(QString::fromStdString(caption), enabled);
    }
    void OnMessage(const std::string& text) override {
        m_feed->Message(QString::fromStdString(text));
    }
    void OnRunEnded() override { m_feed->RunEnded(); }

  private:
    std::shared_ptr<CPortRowModel::Feed> m_feed;
};

// "Port No" is the narrow column; at 50 pixels the skin's face cuts "COM10".
const CPortRunDlg::Layout kLayout{
    QStringLiteral("Multiple Download"),
    {QStringLiteral("Port No"), QStringLiteral("File"), QStringLiteral("Status")},
    {Qt::AlignHCenter, Qt::AlignLeft, Qt::AlignLeft},
    {64, 250, 250},
    QStringLiteral("Start"),
    CDlgUpdateDevProgress::kIdList,
    CDlgUpdateDevProgress::kIdStart,
    QSize(600, 390),
    true};

}  // namespace

// The session type only fixes the template arguments and inherits PortRunSession's constructors;
// the dialog owns it through a shared_ptr so others can hold shares.
struct CDlgUpdateDevProgress::Session : PortRunSession<MultiPortFeed, MultiPortRun> {
    using PortRunSession::PortRunSession;
};

CDlgUpdateDevProgress::CDlgUpdateDevProgress(QWidget* parent)
    : CPortRunDlg(parent, kLayout), m_session(std::make_shared<Session>(m_model.GetFeed())) {
    m_session->run.SetAttemptLog(CRunHistory::Instance().LogFor("multiport"));
    setObjectName(QStringLiteral("CDlgUpdateDevProgress"));
    StartButton()->setDefault(true);  // Enter presses it
    connect(StartButton(), &QPushButton::clicked, this, &CDlgUpdateDevProgress::OnStart);
    connect(&m_model, &CPortRowModel::MessageArrived, this,
            [this](const QString& text) { ShowPortMessage(this, text); });
    connect(&m_model, &CPortRowModel::StartButtonChanged, this,
            [this](const QString& caption, bool enabled) {
                // Once closing has begun, caption and enabled changes from the run are ignored, so
                // the button stays as the close left it.
                if (IsClosing()) return;
                StartButton()->setText(caption);
                StartButton()->setEnabled(enabled);
            });
    // Hands the base a share of the session, which lets the close box stop the run.
    StopOnClose(m_session);
}

CDlgUpdateDevProgress::~CDlgUpdateDevProgress() = default;

MultiPortRun& CDlgUpdateDevProgress::Run() {
    return m_session->run;
}
bool CDlgUpdateDevProgress::SetDevice(const DevTypeInfo& product, ImageKind kind) {
    return m_session->run.SetDevice(product, kind);
}
bool CDlgUpdateDevProgress::ValidateFile(const std::string& fullPath) {
    return m_session->run.ValidateFile(fullPath);
}
std::function<bool(const std::string&)> CDlgUpdateDevProgress::FileChecker() {
    // The lambda copies the shared_ptr rather than capturing this, so a checker running on another
    // thread keeps the run alive.
    std::shared_ptr<Session> session = m_session;
    return [session](const std::string& path) { return session->run.ValidateFile(path); };
}
void CDlgUpdateDevProgress::SetFolder(const std::string& folder) {
    m_session->run.SetFolder(folder);
}
void CDlgUpdateDevProgress::SetFileNames(std::vector<std::string> names) {
    m_session->run.SetFileNames(std::move(names));
}
void CDlgUpdateDevProgress::SetPortList(PortListSource source) {
    m_session->run.SetPortList(std::move(source));
}

PortWatch::RunHooks CDlgUpdateDevProgress::WatchHooks() {
    std::shared_ptr<Session> session = m_session;
    // The first hook is left empty; the second drops the reported port's rows from the run, and
    // its bool argument is ignored.
    return {nullptr, [session](const std::string& port, bool) { session->run.RemovePort(port); }};
}

// Rows are built from whatever device, files and ports the setters gave before the window opened.
void CDlgUpdateDevProgress::OnOpened() {
    m_session->run.BuildRows();
}

void CDlgUpdateDevProgress::OnStart() {
    if (IsClosing()) return;
    // The run disables the button itself while it goes, and tells "All items have been
    // installed." when nothing is left to do.
    m_session->run.StartOrRetry();
}

}  // namespace kestrix
