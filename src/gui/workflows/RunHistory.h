#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "core/workflows/AttemptLog.h"

namespace kestrix {

namespace history {
class HistoryRecorder;
}

// The desktop program's upgrade history: one recorder for the process, opened on first use
// from the settings (off with KESTRIX_HISTORY=off), and the windows' way to hear of it. Its
// trouble (a busy, full, read-only or damaged file) comes as Problem, once each, and every
// attempt written as Recorded, both on the GUI thread.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class CRunHistory : public QObject {
    Q_OBJECT
  public:
    // Made on the GUI thread, a child of the application (its recorder writes what is queued
    // when the application goes).
    static CRunHistory& Instance();

    // Where a window's run tells its attempts; null when the history is off or cannot be kept.
    // `runKind`: "download", "family", "batch", "multiport".
    std::shared_ptr<AttemptLog> LogFor(const char* runKind);
    bool Enabled() const;
    // The file the records are kept in.
    QString Where() const;

  signals:
    void Problem(const QString& message);
    void Recorded();

  private:
    explicit CRunHistory(QObject* parent);
    std::shared_ptr<history::HistoryRecorder> m_recorder;
};

}  // namespace kestrix
