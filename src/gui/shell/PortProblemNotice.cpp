#include "gui/shell/PortProblemNotice.h"

#include <QMessageBox>
#include <QMetaObject>

namespace kestrix {

CPortProblemNotice::CPortProblemNotice(QWidget* window) : QObject(window), m_window(window) {
    m_watch = std::make_unique<PortProblemWatch>([this](const PortProblemNote& note) {
        // The scanning thread: the note is described there, never on the user-interface one.
        const QString text = QString::fromStdString(note.text);
        const QString key = QString::fromStdString(note.key);
        QMetaObject::invokeMethod(
            this, [this, key, text] { Tell(key, text); }, Qt::QueuedConnection);
    });
}

CPortProblemNotice::~CPortProblemNotice() {
    // Once this returns no listener call runs, and calls already queued die with this object.
    m_watch.reset();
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
        QMessageBox::warning(
            m_window, QStringLiteral("Kestrix"),
            QStringLiteral("A handheld's port could not be opened.\n\n%1").arg(text));
    }
    m_showing = false;
}

}  // namespace kestrix
