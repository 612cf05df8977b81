#include "gui/shell/InstanceChannel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>

#include "core/shell/RuntimeFolder.h"

namespace kestrix {

namespace {

constexpr int kRetryMs = 50;
constexpr qint64 kMaxRequestBytes = 64;

}  // namespace

CInstanceChannel::CInstanceChannel(const QString& folder, QObject* parent) : QObject(parent) {
    const QString base = folder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                             : folder;
    m_socketPath = QDir(base).filePath(QStringLiteral("kestrix-instance"));
    m_lock = std::make_unique<QLockFile>(m_socketPath + QStringLiteral(".lock"));
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &CInstanceChannel::OnConnection);
}

CInstanceChannel::~CInstanceChannel() {
    m_server.close();
}

bool CInstanceChannel::FindRunningCopy() {
    // The lock of a copy that ended without removing it is taken over (QLockFile sees that its
    // process is gone).
    if (!m_lock->tryLock(0)) {
        if (m_lock->error() == QLockFile::LockFailedError) return AskFirstCopy();
        return false;  // no usable folder: nothing can be found, and nothing is listened on
    }
    // A socket left by a copy that ended without closing it answers nobody: replaced.
    QLocalServer::removeServer(m_socketPath);
    m_server.listen(m_socketPath);
    return false;
}

bool CInstanceChannel::IsListening() const {
    return m_server.isListening();
}

bool CInstanceChannel::AskFirstCopy() {
    // The first copy may hold the lock and not listen yet: it is tried for a while.
    const QDeadlineTimer deadline(kReachMs);
    QLocalSocket socket;
    do {
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(kRetryMs)) {
            // Only this user's own copy is asked; whatever else took the name hears nothing.
            if (!InstancePeerIsThisUser(socket.socketDescriptor())) {
                socket.abort();
                return true;
            }
            socket.write(kRequest);
            socket.waitForBytesWritten(
                static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
            socket.disconnectFromServer();
            return true;
        }
        socket.abort();
        QThread::msleep(kRetryMs);
    } while (!deadline.hasExpired());
    // The lock's holder runs but never listened (a folder it cannot write a socket in): it is
    // still the running copy.
    return true;
}

void CInstanceChannel::OnConnection() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        QPointer<QLocalSocket> guard(socket);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, guard] {
            if (!guard) return;
            // A later copy only ever asks one thing, in one short line; a peer that talks on
            // without ending its line is cut off.
            if (guard->canReadLine()) {
                guard->abort();
                emit ComeForward();
            } else if (guard->bytesAvailable() > kMaxRequestBytes) {
                guard->abort();
            }
        });
    }
}

}  // namespace kestrix
