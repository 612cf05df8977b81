#pragma once

#include <QDialog>
#include <QPushButton>
#include <QStringList>
#include <QTableView>
#include <functional>
#include <vector>

#include "gui/workflows/PortRowModel.h"

namespace kestrix {

// What the batch and multi-port windows share: the list of port rows over the run's row
// model, one button under it, and a close that never waits on the GUI thread. The run stops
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
    };

    ~CPortRunDlg() override;

    CPortRowModel& Model() { return m_model; }
    QTableView* List() const { return m_list; }
    // True once closing has begun (the window then finishes by itself).
    bool IsClosing() const { return m_closing; }

  public slots:
    void OnClose();

  protected:
    CPortRunDlg(QWidget* parent, Qt::WindowFlags flags, const Layout& layout);
    // The run's close steps, holding a share of the run; set by the window's constructor.
    void SetCloseTask(std::function<void()> task) { m_closeTask = std::move(task); }
    QPushButton* ActionButton() const { return m_button; }
    // Statuses that arrived while the run stopped reach their rows before the window ends.
    virtual void BeforeFinish() {}

    void reject() override;
    void closeEvent(QCloseEvent* event) override;

    CPortRowModel m_model;

  private:
    QTableView* m_list = nullptr;
    QPushButton* m_button = nullptr;
    std::function<void()> m_closeTask;
    bool m_closing = false;
};

}  // namespace kestrix
