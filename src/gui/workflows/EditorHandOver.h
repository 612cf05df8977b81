#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace kestrix {

// How a hand-over to the text editor ended.
struct EditorHandOver {
    enum class Failure { None, FileNotWritten, NoEditor };
    QString path;  // the file written (kept when no editor took it, so the text is not lost)
    Failure failure = Failure::None;
};

// The desktop's own way of opening a file with the program set up for its type.
bool OpenWithDesktop(const QUrl& url);

// Hands a text to the desktop's text editor: the text is written (UTF-8) to a new file of the
// user's own in the temporary folder, which `open` (the desktop) opens with its editor for plain
// text. The file stays when the editor is closed, so what the user saved in it is never lost;
// the temporary folder's own clean-up removes it.
EditorHandOver OpenInTextEditor(const QString& text,
                                const std::function<bool(const QUrl&)>& open = OpenWithDesktop);

// The message a failed hand-over shows (text, then why and what to do).
QString EditorFailureText();
QString EditorFailureDetails(const EditorHandOver& result);

}  // namespace kestrix
