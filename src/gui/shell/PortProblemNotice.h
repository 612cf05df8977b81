#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "core/shell/PortProblemWatch.h"

namespace kestrix {

// Tells the user why a handheld's port would not open (no permission, held by another program)
// in a message box, once per port and problem for the session: the port watch meets the same
// port in every scan, and its panel can only say that no device answered. The core reports on
// the scanning thread; the box is shown on the user-interface thread, one at a time.
class CPortProblemNotice : public QObject {
    Q_OBJECT
  public:
    explicit CPortProblemNotice(QWidget* window);
    ~CPortProblemNotice() override;

  private:
    void Tell(const QString& key, const QString& text);
    void ShowPending();

    QWidget* m_window;
    QSet<QString> m_told;
    QStringList m_pending;
    bool m_showing = false;
    std::unique_ptr<PortProblemWatch> m_watch;
};

}  // namespace kestrix
