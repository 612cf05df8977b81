#include "gui/workflows/EditorHandOver.h"

#include <QDesktopServices>
#include <QDir>
#include <QTemporaryFile>
#include <QUrl>

namespace kestrix {

QString OpenInTextEditor(const QString& text) {
    // Created for the user alone (0600) under a name nobody else can take first.
    QTemporaryFile file(QDir::temp().filePath(QStringLiteral("kestrix-printout-XXXXXX.txt")));
    file.setAutoRemove(false);
    if (!file.open()) return {};
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.remove();
        return {};
    }
    const QString path = file.fileName();
    file.close();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        QFile::remove(path);
        return {};
    }
    return path;
}

}  // namespace kestrix
