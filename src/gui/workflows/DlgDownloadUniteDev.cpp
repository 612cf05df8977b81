#include "gui/workflows/DlgDownloadUniteDev.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <mutex>

#include "gui/controls/ButtonST.h"
#include "gui/controls/ColorStatic.h"
#include "gui/skin/SkinProvider.h"
#include "gui/workflows/CauseWords.h"
#include "gui/workflows/RunHistory.h"

namespace kestrix {

namespace {

// The verdict's colours: the status text and the progress bar share them.
const QColor kVerdictTrue(0, 0, 255);
const QColor kVerdictFalse(255, 0, 0);
constexpr QRgb kFaceKey = 0xFFFF0000;  // RGB (255, 0, 0): bitmap 159 has none of it
constexpr const char* kCaptionCancel = "Cancel";
constexpr QPoint kTemplateOffset(120, 140);

QPointer<CDlgDownloadUniteDev>& CurrentDialog() {
    static QPointer<CDlgDownloadUniteDev> current;
    return current;
}

}  // namespace

struct CDlgDownloadUniteDev::Reach {
    std::mutex lock;  // held while a call is posted to the window, and while it goes
    CDlgDownloadUniteDev* window = nullptr;
};

CDlgDownloadUniteDev* CDlgDownloadUniteDev::Current() {
    return CurrentDialog().data();
}

CDlgDownloadUniteDev::CDlgDownloadUniteDev(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_run(std::make_shared<DownloadRun>(*this)),
      m_reach(std::make_shared<Reach>()) {
    m_reach->window = this;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(kWidth, kHeight);
    m_run->SetAttemptLog(CRunHistory::Instance().LogFor("download"));
    setWindowTitle(QStringLiteral("Firmware update"));

    // Empty until the run says what it does (the template's placeholder is not shown).
    m_status = new CColorStatic(this);
    // Drawn straight over the dialog's background, in the verdict's colour.
    m_status->setAutoFillBackground(false);
    m_status->setGeometry(28, 58, 361, 24);
    QFont statusFont = m_status->font();
    statusFont.setPixelSize(14);
    statusFont.setWeight(QFont::DemiBold);
    m_status->setFont(statusFont);

    // Beside the button: a retry as it happens, a failure's cause and what to do next.
    m_cause = new QLabel(this);
    m_cause->setGeometry(28, 112, 230, 70);
    m_cause->setWordWrap(true);
    m_cause->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_cause->setTextFormat(Qt::PlainText);
    QFont causeFont = m_cause->font();
    causeFont.setPixelSize(11);
    m_cause->setFont(causeFont);
    {
        QPalette pal = m_cause->palette();
        pal.setColor(QPalette::WindowText, QColor(0x33, 0x3d, 0x47));
        m_cause->setPalette(pal);
    }

    m_progress = new QProgressBar(this);
    m_progress->setGeometry(28, 92, 361, 16);
    m_progress->setTextVisible(false);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);

    m_button = new CButtonST(this);
    m_button->setGeometry(265, 129, 114, 29);
    m_button->SetControlId(3);
    m_button->SetBitmaps(kButtonFaceId, kFaceKey, kButtonFaceId, kFaceKey);
    m_button->DrawTransparent(true);
    m_button->SetColor(CButtonST::kFgOut, Qt::black);
    m_button->SetColor(CButtonST::kFgIn, Qt::black);
    m_button->setText(QString::fromLatin1(kCaptionCancel));
    m_button->setFocusPolicy(Qt::NoFocus);
    connect(m_button, &QPushButton::clicked, this, [this] { OnAction(); });
    ApplyColour();
}

CDlgDownloadUniteDev::~CDlgDownloadUniteDev() {
    {
        std::lock_guard<std::mutex> lock(m_reach->lock);
        m_reach->window = nullptr;
    }
    // A cancel still at work keeps its share of the run and ends it on its own thread; this
    // window hears nothing more of it. A run still at work otherwise goes on a thread of its
    // own: breaking off its load or worker may take the engine's whole bound, which the
    // window's thread never waits.
    m_run->DetachObserver();
    if (m_runEnded && !m_run->Reading())
        m_run.reset();
    else
        BoundedThread::Launch([run = std::move(m_run)]() mutable { run.reset(); });
    if (m_cancelling) {
        QApplication::restoreOverrideCursor();
    }
}

void CDlgDownloadUniteDev::SetProduct(const DevTypeInfo& product) {
    m_productName =
        QString::fromStdString(product.ShowName.empty() ? product.DevName : product.ShowName);
    m_run->SetProduct(product);
}

void CDlgDownloadUniteDev::SetFileKind(ImageKind kind) {
    m_run->SetFileKind(kind);
}

bool CDlgDownloadUniteDev::ReadFile(const QString& path) {
    const bool ok = m_run->ReadFile(path.toStdString());
    ShowFileDigest();
    return ok;
}

// Which file is being flashed, for a technician who compares it with the maker's checksum.
void CDlgDownloadUniteDev::ShowFileDigest() {
    const std::string sha256 = m_run->LastLoad().sha256;
    setToolTip(sha256.empty() ? QString()
                              : QStringLiteral("SHA-256 ") + QString::fromStdString(sha256));
}

void CDlgDownloadUniteDev::ReadFileAsync(const QString& path, std::function<void(bool)> loaded) {
    m_loaded = std::move(loaded);
    // The run loads on its own thread and tells OnFileRead.
    m_run->StartReadFile(path.toStdString());
}

void CDlgDownloadUniteDev::OnFileRead(bool ok) {
    QMetaObject::invokeMethod(
        this,
        [this, ok] {
            ShowFileDigest();
            if (auto loaded = std::move(m_loaded)) loaded(ok);
        },
        Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::Open(std::function<void(Result)> closed) {
    m_closed = std::move(closed);
    CurrentDialog() = this;
    // Over the program's window when there is one, else over the screen, shifted as the
    // dialog's template places it.
    QRect over;
    if (QWidget* active = QApplication::activeWindow(); active != nullptr && active != this) {
        over = active->frameGeometry();
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        over = screen->availableGeometry();
    }
    if (over.isValid()) {
        const QPoint centred = over.center() - QPoint(kWidth / 2, kHeight / 2);
        move(centred + kTemplateOffset / 2);
    }
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    m_run->Start();
}

void CDlgDownloadUniteDev::Upgrade(const DevTypeInfo& product, ImageKind fileKind,
                                   const QString& path, QObject* context,
                                   std::function<void(Result)> finished) {
    auto* dlg = new CDlgDownloadUniteDev();
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->SetProduct(product);
    dlg->SetFileKind(fileKind);
    QPointer<QObject> guard(context);
    auto report = [guard, finished](Result result) {
        if (guard && finished) finished(result);
    };
    dlg->ReadFileAsync(path, [dlg, guard, report](bool ok) {
        if (!guard) {
            // The panel went while the file loaded: nobody waits for this upgrade any more.
            dlg->deleteLater();
            return;
        }
        if (!ok) {
            dlg->deleteLater();
            report(Result::WrongFile);
            return;
        }
        dlg->Open(report);
    });
}

// ---- The run's reports, re-posted -----------------------------------------------------------

void CDlgDownloadUniteDev::OnStatus(const std::string& text, bool verdict) {
    const QString shown = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        this, [this, shown, verdict] { ShowStatus(shown, verdict); }, Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::OnProgressRange(uint32_t blocks) {
    QMetaObject::invokeMethod(
        this,
        [this, blocks] {
            m_progress->setRange(0, static_cast<int>(blocks));
            m_progress->setValue(0);
            emit Changed();
        },
        Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::OnProgressStep() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_progress->setValue(std::min(m_progress->value() + 1, m_progress->maximum()));
            emit Changed();
        },
        Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::OnAction(const std::string& caption, bool enabled) {
    const QString text = QString::fromStdString(caption);
    QMetaObject::invokeMethod(
        this,
        [this, text, enabled] {
            m_button->setText(text);
            // While a cancel is on its way the button stays off.
            m_button->setEnabled(enabled && !m_cancelling);
            emit Changed();
        },
        Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::OnResult(const RunResult& result, const std::string&) {
    QMetaObject::invokeMethod(
        this,
        [this, result] {
            m_result = result;
            m_cause->setText(CauseWords(result));
            emit Changed();
        },
        Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::OnRunEnded() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_runEnded = true;
            m_step = TransferStep::Done;
            // Nothing is left to stop: a question still asked has no answer to wait for.
            if (m_question) m_question->done(QMessageBox::No);
            emit Changed();
        },
        Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::OnStep(TransferStep step) {
    QMetaObject::invokeMethod(
        this,
        [this, step] {
            if (!m_runEnded) m_step = step;
        },
        Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::OnRetry(const RetryNote& note) {
    const QString text = QString::fromStdString(RetryText(note));
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            if (m_result.Ended()) return;
            m_cause->setText(text);
            emit Changed();
        },
        Qt::QueuedConnection);
}

void CDlgDownloadUniteDev::ShowStatus(const QString& text, bool verdict) {
    m_verdict = verdict;
    m_status->setText(text);
    // A retry shown is over once the run moves on.
    if (!m_result.Ended()) m_cause->clear();
    ApplyColour();
    emit Changed();
}

void CDlgDownloadUniteDev::ApplyColour() {
    const QColor colour = m_verdict ? kVerdictTrue : kVerdictFalse;
    QPalette pal = m_status->palette();
    pal.setColor(QPalette::WindowText, colour);
    m_status->setPalette(pal);
    m_progress->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid #b9c4cd; border-radius: 3px; "
                       "background: #ffffff; }"
                       "QProgressBar::chunk { background: %1; border-radius: 2px; }")
            .arg(colour.name()));
}

// ---- Button, close, keys ---------------------------------------------------------------------

void CDlgDownloadUniteDev::OnAction() {
    if (m_cancelling || m_finished) {
        return;
    }
    if (m_result.IsDone()) {
        // Closing the port is all that is left: no device exchange.
        m_run->Act();
        Finish(Result::Confirmed);
        return;
    }
    if (m_result.outcome == RunOutcome::Failed) {
        // The run is over ("ok"): the window closes without a cancel to wait for.
        m_run->Act();
        Finish(Result::Cancelled);
        return;
    }
    AskCancel();
}

void CDlgDownloadUniteDev::AskCancel() {
    if (m_question) return;
    switch (m_step) {
        case TransferStep::Erase:
        case TransferStep::Blocks:
        case TransferStep::Check:
        case TransferStep::End:
            break;
        default:
            // Nothing of the handheld's firmware is touched yet.
            BeginCancel();
            return;
    }
    // Asked while the worker goes on: this thread never waits for the answer.
    m_question =
        new QMessageBox(QMessageBox::Question, windowTitle(), QString::fromLatin1(kStopQuestion),
                        QMessageBox::Yes | QMessageBox::No, this);
    m_question->setDefaultButton(QMessageBox::No);
    m_question->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_question, &QMessageBox::finished, this, [this](int answer) {
        m_question = nullptr;
        if (answer == QMessageBox::Yes && !m_result.Ended() && !m_finished && !m_cancelling)
            BeginCancel();
    });
    m_question->open();
}

void CDlgDownloadUniteDev::BeginCancel() {
    m_cancelling = true;
    m_button->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The engine closes the port under the worker and waits for it within its bound; that wait
    // runs on the canceller, off the window's thread.
    m_canceller.Start([run = m_run, reach = m_reach] {
        run->Act();
        std::lock_guard<std::mutex> lock(reach->lock);
        if (CDlgDownloadUniteDev* window = reach->window)
            QMetaObject::invokeMethod(
                window,
                [window] {
                    QApplication::restoreOverrideCursor();
                    window->m_cancelling = false;
                    window->Finish(Result::Cancelled);
                },
                Qt::QueuedConnection);
    });
}

void CDlgDownloadUniteDev::Finish(Result result) {
    if (m_finished) {
        return;
    }
    m_finished = true;
    if (CurrentDialog() == this) {
        CurrentDialog() = nullptr;
    }
    auto closed = std::move(m_closed);
    done(result == Result::Confirmed ? QDialog::Accepted : QDialog::Rejected);
    if (closed) closed(result);
    if (testAttribute(Qt::WA_DeleteOnClose)) {
        // done() hides; an application-modal window shown with show() is not closed by it.
        deleteLater();
    }
}

void CDlgDownloadUniteDev::closeEvent(QCloseEvent* event) {
    // The window's close box cancels like the button; the window goes once the worker stopped.
    event->ignore();
    if (m_finished || m_cancelling) {
        return;
    }
    if (m_result.IsDone() || m_result.outcome == RunOutcome::Failed) {
        OnAction();
        return;
    }
    AskCancel();
}

void CDlgDownloadUniteDev::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void CDlgDownloadUniteDev::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(rect(), CSkinProvider::GetInstance().Bitmap(kBackgroundId));
    // Which product is being written, at the right of the title band.
    if (!m_productName.isEmpty()) {
        QFont f = font();
        f.setPixelSize(12);
        p.setFont(f);
        p.setPen(QColor(0x93, 0xA6, 0xB4));
        p.drawText(QRect(200, 0, kWidth - 214, 30), Qt::AlignRight | Qt::AlignVCenter,
                   m_productName);
    }
}

void CDlgDownloadUniteDev::mousePressEvent(QMouseEvent* event) {
    m_drag.Press(event, this);
    QDialog::mousePressEvent(event);
}

void CDlgDownloadUniteDev::mouseMoveEvent(QMouseEvent* event) {
    m_drag.Move(event, this);
    QDialog::mouseMoveEvent(event);
}

void CDlgDownloadUniteDev::mouseReleaseEvent(QMouseEvent* event) {
    m_drag.Release(event);
    QDialog::mouseReleaseEvent(event);
}

// ---- For tests -------------------------------------------------------------------------------

QString CDlgDownloadUniteDev::StatusText() const {
    return m_status->text();
}
QString CDlgDownloadUniteDev::CauseText() const {
    return m_cause->text();
}
QString CDlgDownloadUniteDev::ButtonCaption() const {
    return m_button->text();
}
bool CDlgDownloadUniteDev::ButtonEnabled() const {
    return m_button->isEnabled();
}
int CDlgDownloadUniteDev::ProgressMaximum() const {
    return m_progress->maximum();
}
int CDlgDownloadUniteDev::ProgressValue() const {
    return m_progress->value();
}
QColor CDlgDownloadUniteDev::StatusColour() const {
    return m_status->palette().color(QPalette::WindowText);
}

}  // namespace kestrix
