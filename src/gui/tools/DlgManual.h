#pragma once

#include <QIcon>
#include <QString>
#include <functional>
#include <vector>

#include "gui/controls/PanelBase.h"

class QListWidget;

namespace kestrix {

// The manuals page: every file of the folder "manual" beside the program, listed once shortly
// after start with its file type's icon, and opened with the desktop's viewer on a double click.
class CDlgManual : public CPanelBase {
    Q_OBJECT
  public:
    static constexpr int kBackgroundId = 318;
    static constexpr int kTimerScan = 4000;
    static constexpr int kScanDelayMs = 1500;
    static constexpr const char* kManualFolder = "manual";

    struct Entry {
        QString fullPath;
        QString fileName;
    };

    // folder empty: the folder "manual" in the program folder.
    explicit CDlgManual(QWidget* owner, const QString& folder = QString());
    ~CDlgManual() override;

    void InitList();
    void FillList();
    void ScanManualFolder(const QString& folder);
    static QIcon GetFileIcon(const QString& path);
    void OnItemDoubleClick(int row);

    const std::vector<Entry>& Entries() const { return m_entries; }
    QListWidget* List() const { return m_list; }
    QString Folder() const { return m_folder; }

    // Hands a file to the desktop's default application; false when none took it. A test
    // replaces it.
    std::function<bool(const QString&)> m_open;

  protected:
    void OnPanelTimer(int id) override;

  private:
    QListWidget* m_list;
    std::vector<Entry> m_entries;
    QString m_folder;
};

}  // namespace kestrix
