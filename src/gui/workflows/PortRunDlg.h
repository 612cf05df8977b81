#pragma once

#include <QDialog>
#include <QPushButton>
#include <QStringList>
#include <QTableView>
#include <functional>
#include <memory>
#include <vector>

#include "gui/workflows/PortRowModel.h"

namespace kestrix {

// A run and the feed it reports to its window's rows: the window holds one share, and every
// thread that may outlive the window (its close, the port watch's hooks, a file check) holds
// another.
template <class Feed, class Run>
struct PortRunSession {
    explicit PortRunSession(std::shared_ptr<CPortRowModel::Feed> rows)
        : feed(std::move(rows)), run(feed) {}
    Feed feed;  // outlives the run, which detaches it as it goes
    Run run;
};

// What the batch and multi-port windows share: a frame and title strip of the skin's own (the
// main window and the download dialog draw theirs too, so the windows look alike with or
// without a window manager; the strip drags the window), the list of port rows over the run's
// row model, one button under it, and a close that never waits on the GUI thread. The run stops
// on a thread of its own (cancel, then its bounded waits per worker) and the window ends when
// it has; a window destroyed while open leaves that thread the share of the run it holds.
class CPortRunDlg : public QDialog {
    Q_OBJECT
  public:
    struct Layout {
        QString title;
        QStringList headers;
        std::vector<Qt::Alignment> alignments;
        std::vector<int> widths;
        QString button;
        int listId;
        int buttonId;
        QSize size;
        // The strip's close box (it stops the run as Escape does).
        bool closeBox = false;
    };

    ~CPortRunDlg() override;

    CPortRowModel& Model() { return m_model; }
    // The strip's close box; none when the window has no close box.
    QPushButton* CloseBox() const { return m_closeBox; }
    QTableView* List() const { return m_list; }
    // True once closing has begun (the window then finishes by itself).
    bool IsClosing() const { return m_closing; }

  public slots:
    void OnClose();

  protected:
    CPortRunDlg(QWidget* parent, const Layout& layout);
    // Closing the window stops the session's run (its Close), on a thread holding a share of
    // it; set by the window's constructor.
    template <class Session>
    void StopOnClose(const std::shared_ptr<Session>& session) {
        m_closeTask = [session] { session->run.Close(); };
    }
    QPushButton* ActionButton() const { return m_button; }
    // The window shows for the first time, where it will stay: the run may begin.
    virtual void OnOpened() {}
    // Statuses that arrived while the run stopped reach their rows before the window ends.
    virtual void BeforeFinish() {}

    void showEvent(QShowEvent* event) override;
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

    CPortRowModel m_model;

  private:
    QTableView* m_list = nullptr;
    QPushButton* m_button = nullptr;
    QPushButton* m_closeBox = nullptr;
    std::function<void()> m_closeTask;
    bool m_opened = false;
    bool m_closing = false;
};

}  // namespace kestrix
