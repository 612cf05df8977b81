#include "gui/workflows/RunHistory.h"

#include <QCoreApplication>

#include "core/history/HistoryLog.h"
#include "core/packages/ConfigHelper.h"
#include "gui/workflows/OffThread.h"

namespace kestrix {

CRunHistory& CRunHistory::Instance() {
    static CRunHistory* instance = new CRunHistory(QCoreApplication::instance());
    return *instance;
}

CRunHistory::CRunHistory(QObject* parent) : QObject(parent) {
    // The recorder's writer thread reaches this object by queued calls only.
    std::shared_ptr<CMailbox> box = CMailbox::For(this);
    // A queued call runs only while this object lives: `this` is safe in them.
    m_recorder = history::HistoryRecorder::FromSettings([this, box](const std::string& message) {
        box->Post([this, message] { emit Problem(QString::fromStdString(message)); });
    });
    m_recorder->SetOnWritten([this, box] { box->Post([this] { emit Recorded(); }); });
}

std::shared_ptr<AttemptLog> CRunHistory::LogFor(const char* runKind) {
    if (!m_recorder->Enabled()) return nullptr;
    return std::make_shared<history::HistoryLog>(
        m_recorder, history::HistoryLog::Context{"desktop", runKind, KESTRIX_VERSION,
                                                 CConfigHelper::GetInstance().GetCatalogVersion()});
}

bool CRunHistory::Enabled() const {
    return m_recorder->Enabled();
}

QString CRunHistory::Where() const {
    return QString::fromStdString(m_recorder->Where());
}

}  // namespace kestrix
