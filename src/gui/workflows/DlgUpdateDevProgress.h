#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/packages/DevTypeInfo.h"
#include "core/workflows/MultiPortRun.h"
#include "core/workflows/PortWatch.h"
#include "gui/workflows/PortRunDlg.h"

namespace kestrix {

// The multi-port progress window: every listed image into every connected handheld of the
// product, one row per port and image ("Port No", "File", "Status"), up to eight ports at
// once; "Try Again" reruns only the rows that did not succeed. The close box stops the run:
// cancel, then up to 600 ms per thread; no status reaches the rows after.
class CDlgUpdateDevProgress : public CPortRunDlg {
    Q_OBJECT
  public:
    static constexpr int kIdList = 1043;
    static constexpr int kIdStart = 1;

    explicit CDlgUpdateDevProgress(QWidget* parent = nullptr);
    ~CDlgUpdateDevProgress() override;

    bool SetDevice(const DevTypeInfo& product, ImageKind kind = ImageKind::Application);
    // Checks one listed image on the caller's thread.
    bool ValidateFile(const std::string& fullPath);
    // ValidateFile as a task for another thread (it may ask a programmer for its name); it
    // holds a share of the run.
    std::function<bool(const std::string&)> FileChecker();
    void SetFolder(const std::string& folder);
    void SetFileNames(std::vector<std::string> names);
    void SetPortList(PortListSource source);
    PortWatch::RunHooks WatchHooks();

    MultiPortRun& Run();
    QPushButton* StartButton() const { return ActionButton(); }

    struct Session;

  public slots:
    void OnStart();

  protected:
    void OnOpened() override;

  private:
    std::shared_ptr<Session> m_session;
};

}  // namespace kestrix
