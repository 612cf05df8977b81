#include "gui/shell/PortProblemNotice.h"

#include <QMessageBox>
#include <QMetaObject>

namespace kestrix {

CPortProblemNotice::CPortProblemNotice(QWidget* window) : QObject(window), m_window(window) {
    m_subscription = std::make_unique<platform::PortProblemLog::Subscription>([this](const platform::PortDiagnosis& d) {
        // The port map is read here, on the scanning thread, never on the user-interface one.
        const QString text = QString::fromStdString(platform::DescribePortProblem(d));
        const QString key = QString::fromStdString(d.node) + QLatin1Char('|') + QString::number(static_cast<int>(d.problem));
        QMetaObject::invokeMethod(this, [this, key, text] { Tell(key, text); }, Qt::QueuedConnection);
    });
}

CPortProblemNotice::~CPortProblemNotice() {
    // Once this returns no listener call runs, and calls already queued die with this object.
    m_subscription.reset();
}

void CPortProblemNotice::Tell(const QString& key, const QString& text) {
    if (m_told.contains(key)) return;
    m_told.insert(key);
    m_pending.append(text);
    if (!m_showing) ShowPending();
}

void CPortProblemNotice::ShowPending() {
    m_showing = true;
    while (!m_pending.isEmpty()) {
        const QString text = m_pending.takeFirst();
        QMessageBox::warning(m_window, QStringLiteral("Kestrix"),
                             QStringLiteral("A handheld's port could not be opened.\n\n%1").arg(text));
    }
    m_showing = false;
}

}  // namespace kestrix
