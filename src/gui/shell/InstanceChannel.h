#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace kestrix {

// Finds a running copy of the program where no X server answers the search by window title
// (a native Wayland session): the first copy holds a lock and listens on a local socket in the
// user's private runtime folder; a later copy finds the lock taken, asks the first one through
// the socket to come forward, and leaves.
//
// The folder is Qt's runtime location ($XDG_RUNTIME_DIR, which the start-up has made sure is
// the user's own and nobody else's to enter), so no other user can take the socket's name or
// talk to it.
class CInstanceChannel : public QObject {
    Q_OBJECT
  public:
    // How long a later copy tries to reach the first one (it may still be starting up).
    static constexpr int kReachMs = 3000;
    static constexpr const char* kRequest = "come forward\n";

    // `folder`: where the lock and the socket lie; the runtime location when empty.
    explicit CInstanceChannel(const QString& folder = {}, QObject* parent = nullptr);
    ~CInstanceChannel() override;

    // True when another copy holds the channel (it was asked to come forward); false when this
    // copy is the first, which then listens for later ones.
    bool FindRunningCopy();
    bool IsListening() const;
    QString SocketPath() const { return m_socketPath; }

  signals:
    // A later copy asked this one to come forward.
    void ComeForward();

  private:
    bool AskFirstCopy();
    void OnConnection();

    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

}  // namespace kestrix
