// The single-instance lock: flock on "<name>.lock" in the broadcast folder (released by the
// kernel when its process ends, however it ends) and a QLocalServer on "<name>.inst" beside it.
// The socket does not end in ".sock", so broadcasts never take it for a listener.
#include "vort/ui/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "vort/win/Message.h"

namespace vort::ui {

namespace {

std::string SafeName(const std::string& name) {
    bool plain = !name.empty() && name.size() <= 32;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) plain = false;
    if (plain && name[0] != '.') return name;
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char text[20];
    std::snprintf(text, sizeof text, "i%016llx", static_cast<unsigned long long>(h));
    return text;
}

constexpr char kRequest[] = "activate\n";
constexpr char kReply[] = "ok\n";

}  // namespace

struct SingleInstance::Impl {
    std::string lockPath, socketPath;
    int lockFd = -1;
    bool first = true;
    std::unique_ptr<QLocalServer> server;
    std::function<void()> handler;
};

SingleInstance::SingleInstance(const std::string& name) : impl_(std::make_unique<Impl>()) {
    std::string dir = vort::BroadcastFolder();
    if (dir.empty()) return;
    std::string base = dir + "/" + SafeName(name);
    impl_->lockPath = base + ".lock";
    impl_->socketPath = base + ".inst";
    int fd = ::open(impl_->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        impl_->first = false;
        return;
    }
    impl_->lockFd = fd;
}

SingleInstance::~SingleInstance() {
    if (impl_->server) {
        impl_->server->close();
        impl_->server.reset();
    }
    if (impl_->lockFd >= 0) ::close(impl_->lockFd);  // the lock file stays; the lock goes
}

bool SingleInstance::IsFirst() const { return impl_->first; }

bool SingleInstance::ActivateFirst(int timeoutMs) {
    if (impl_->first || impl_->socketPath.empty()) return false;
    QElapsedTimer clock;
    clock.start();
    // The first copy may hold the lock and not listen yet: try again until the limit.
    while (clock.elapsed() < timeoutMs) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(impl_->socketPath));
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, timeoutMs - clock.elapsed())))) {
            socket.write(kRequest);
            socket.flush();
            QByteArray reply;
            while (!reply.contains('\n') && clock.elapsed() < timeoutMs &&
                   socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, timeoutMs - clock.elapsed()))))
                reply += socket.readAll();
            return reply == kReply;
        }
        QThread::msleep(50);
    }
    return false;
}

void SingleInstance::OnActivate(std::function<void()> handler) {
    impl_->handler = std::move(handler);
    if (!impl_->first || impl_->lockFd < 0 || impl_->server) return;
    // We hold the lock: a socket file left by a copy that died is ours to remove.
    QLocalServer::removeServer(QString::fromStdString(impl_->socketPath));
    impl_->server = std::make_unique<QLocalServer>();
    impl_->server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!impl_->server->listen(QString::fromStdString(impl_->socketPath))) {
        impl_->server.reset();
        return;
    }
    Impl* impl = impl_.get();
    QObject::connect(impl->server.get(), &QLocalServer::newConnection, [impl] {
        while (QLocalSocket* socket = impl->server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [impl, socket] {
                // One request line, bounded; anything else closes the connection.
                if (socket->bytesAvailable() > 64 || !socket->canReadLine()) {
                    if (socket->bytesAvailable() > 64) socket->abort();
                    return;
                }
                QByteArray line = socket->readLine(64);
                if (line == kRequest) {
                    if (impl->handler) impl->handler();
                    socket->write(kReply);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

}  // namespace vort::ui
