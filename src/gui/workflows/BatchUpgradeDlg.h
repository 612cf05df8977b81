#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/packages/DevTypeInfo.h"
#include "core/workflows/BatchRun.h"
#include "core/workflows/PortWatch.h"
#include "gui/workflows/PortRunDlg.h"

namespace kestrix {

// The batch upgrade window: one image into every handheld of the product that is connected,
// or gets connected, while it is open; one row per port ("Port No", "Status"), up to eight at
// work. Devices join and leave through the port watch's hooks. The Close button (also pressed
// when the last row goes) stops the run: cancel, then up to 1500 ms per worker.
class CBatchUpgradeDlg : public CPortRunDlg {
    Q_OBJECT
  public:
    static constexpr int kIdList = 1039;
    static constexpr int kIdClose = 1010;

    explicit CBatchUpgradeDlg(QWidget* parent = nullptr);
    ~CBatchUpgradeDlg() override;

    void SetUpdateKind(ImageKind kind);
    void SetProduct(const DevTypeInfo& product);
    // Reads and checks the file on the caller's thread.
    bool LoadUpdateImage(const std::string& path);
    // The same load as a task for another thread (a programmer's name query talks to the
    // device); it holds a share of the run.
    std::function<bool()> ImageLoader(const std::string& path);
    void SetPortList(PortListSource source);
    // The hooks for the port watch while the window is open (clear them before it goes).
    PortWatch::RunHooks WatchHooks();

    BatchRun& Run();
    QPushButton* CloseButton() const { return ActionButton(); }

    struct Session;

  protected:
    void OnOpened() override;
    void BeforeFinish() override;

  private:
    void ShowMessage(const QString& text);

    std::shared_ptr<Session> m_session;
};

}  // namespace kestrix
