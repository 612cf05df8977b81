#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>

#include "core/packages/DevTypeInfo.h"
#include "core/workflows/BoundedThread.h"
#include "core/workflows/DownloadRun.h"
#include "gui/controls/WindowDrag.h"

class QLabel;
class QProgressBar;

namespace kestrix {

class CButtonST;
class CColorStatic;

// The small modal window of one single-device upgrade: a status line, a progress bar and one
// action button over the engine's run. Every report of the run is re-posted to the window's
// thread; loading the file (a programmer is asked for its name) and cancelling (the worker is
// waited for) happen off that thread, so the window's thread never waits on the handheld. A
// window that goes while its cancel is at work leaves the run to it and hears no more.
//
// A panel upgrades in one call:
//
//   CDlgDownloadUniteDev::Upgrade(product, fileKind, path, panel, [panel](auto result) {
//       if (result == CDlgDownloadUniteDev::Result::WrongFile) ShowMessage("Wrong file!");
//       ... enable the button again ...
//   });
//
// The call returns at once; the file is loaded, then (when it loads) the dialog runs
// application-modal and `finished` is called on the window thread once it has closed (never
// when `context` is gone by then).
class CDlgDownloadUniteDev : public QDialog, public DownloadObserver {
    Q_OBJECT
  public:
    static constexpr int kWidth = 417;
    static constexpr int kHeight = 191;
    static constexpr int kBackgroundId = 373;
    static constexpr int kButtonFaceId = 159;

    enum class Result { WrongFile, Confirmed, Cancelled };

    static void Upgrade(const DevTypeInfo& product, ImageKind fileKind, const QString& path,
                        QObject* context, std::function<void(Result)> finished);

    explicit CDlgDownloadUniteDev(QWidget* parent = nullptr);
    ~CDlgDownloadUniteDev() override;

    // Stored by the caller before the file is loaded.
    void SetProduct(const DevTypeInfo& product);
    void SetFileKind(ImageKind kind);
    // Loads and checks the file on the run's thread; `loaded` gets the outcome on this window's
    // thread.
    void ReadFileAsync(const QString& path, std::function<void(bool)> loaded);
    // The same on the caller's thread (a programmer is asked for its name here).
    bool ReadFile(const QString& path);
    // Shows the window application-modal and starts the run; `closed` is called once.
    void Open(std::function<void(Result)> closed);

    void SetCancel(int value) { m_run->SetCancel(value); }
    bool IsCancelled() const { return m_run->IsCancelled(); }

    // The question Cancel asks while the flash is erased or written ("... Stop?"), shown
    // without blocking; the run goes on until it is answered Yes.
    static constexpr const char* kStopQuestion =
        "The handheld will be left without working firmware until it is upgraded again. Stop?";

    // What the window shows, for tests.
    QString StatusText() const;
    // Under the status: a retry as it happens, or a failure's cause and what to do next.
    QString CauseText() const;
    // The stop question while it is asked, else none.
    QMessageBox* StopQuestion() const { return m_question; }
    bool Verdict() const { return m_verdict; }
    QString ButtonCaption() const;
    bool ButtonEnabled() const;
    int ProgressMaximum() const;
    int ProgressValue() const;
    QColor StatusColour() const;
    bool IsCancelling() const { return m_cancelling; }
    bool WorkerEnded() const { return m_runEnded; }
    CButtonST* ActionButton() const { return m_button; }
    // The window that runs now, if any.
    static CDlgDownloadUniteDev* Current();

  signals:
    // Emitted on the window thread after each shown change (tests wait on it).
    void Changed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void reject() override {}

  public:
    // DownloadObserver, called on any thread: each call is re-posted.
    void OnStatus(const std::string& text, bool verdict) override;
    void OnProgressRange(uint32_t blocks) override;
    void OnProgressStep() override;
    void OnAction(const std::string& caption, bool enabled) override;
    void OnResult(const RunResult& result, const std::string& status) override;
    void OnRunEnded() override;
    void OnFileRead(bool ok) override;
    void OnStep(TransferStep step) override;
    void OnRetry(const RetryNote& note) override;

  private:
    void ShowFileDigest();
    void ShowStatus(const QString& text, bool verdict);
    void ApplyColour();
    void OnAction();
    // Cancel asked for (button or close box): at once before the erase, after a Yes from then on.
    void AskCancel();
    void BeginCancel();
    void Finish(Result result);

    // The window as the thread it hands the cancel to reaches it: none once the window has gone.
    struct Reach;

    // Shared with a cancel at work, which may end it after the window has gone.
    std::shared_ptr<DownloadRun> m_run;
    std::shared_ptr<Reach> m_reach;
    CColorStatic* m_status = nullptr;
    QLabel* m_cause = nullptr;
    QProgressBar* m_progress = nullptr;
    QPointer<QMessageBox> m_question;
    // The step the worker is at, as it reached this thread.
    TransferStep m_step = TransferStep::Done;
    CButtonST* m_button = nullptr;
    QString m_productName;
    bool m_verdict = true;
    bool m_runEnded = false;
    // The run's result as it reached this thread: a press confirms once it is done.
    RunResult m_result;
    bool m_cancelling = false;
    bool m_finished = false;
    std::function<void(Result)> m_closed;
    std::function<void(bool)> m_loaded;
    // Runs the cancel, which waits for the worker within the run's bound; never waited for.
    BoundedThread m_canceller{0};
    // Dragging.
    CWindowDrag m_drag;
};

}  // namespace kestrix
