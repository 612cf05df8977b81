/*
 * Writes a text to a fresh temporary file, then passes that file's URL to a replaceable opener,
 * which is the desktop by default. The result reports which step failed, and the two text helpers
 * turn that result into a message for the user.
 */
#include "gui/workflows/EditorHandOver.h"

#include <QDesktopServices>
#include <QDir>
#include <QTemporaryFile>

namespace kestrix {

bool OpenWithDesktop(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

EditorHandOver OpenInTextEditor(const QString& text, const std::function<bool(const QUrl&)>& open) {
    EditorHandOver result;
    // Created for the user alone (0600) under a name nobody else can take first.
    QTemporaryFile file(QDir::temp().filePath(QStringLiteral("kestrix-printout-XXXXXX.txt")));
    // Without this, QTemporaryFile would delete the file when it goes out of scope, before the
    // editor had read it.
    file.setAutoRemove(false);
    if (!file.open()) {
        result.failure = EditorHandOver::Failure::FileNotWritten;
        return result;
    }
    const QByteArray bytes = text.toUtf8();
    // A short write or a failed flush removes the partial file, so no half-written report is left
    // behind.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.remove();
        result.failure = EditorHandOver::Failure::FileNotWritten;
        return result;
    }
    result.path = file.fileName();
    file.close();
    // An empty opener counts the same as one that refused: NoEditor, with the file kept at
    // result.path.
    if (!open || !open(QUrl::fromLocalFile(result.path))) {
        result.failure = EditorHandOver::Failure::NoEditor;
    }
    return result;
}

QString EditorFailureText() {
    return QStringLiteral("The printout could not be opened in a text editor.");
}

QString EditorFailureDetails(const EditorHandOver& result) {
    if (result.failure == EditorHandOver::Failure::NoEditor) {
        return QStringLiteral(
                   "No text editor is set up on this computer to open text files. "
                   "Install one (for example gedit or Mousepad), or use Copy and "
                   "paste the report where you need it.\n\nThe report is saved at:\n%1")
            .arg(QDir::toNativeSeparators(result.path));
    }
    // Every result other than NoEditor gets the temporary-folder text, None included.
    return QStringLiteral(
               "The report could not be written to a file in the temporary folder "
               "(%1). Free some disk space there, or use Copy and paste the report "
               "where you need it.")
        .arg(QDir::toNativeSeparators(QDir::tempPath()));
}

}  // namespace kestrix
