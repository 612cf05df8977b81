#pragma once

#include <QString>

namespace kestrix {

// Hands a text to the desktop's text editor: the text is written (UTF-8) to a new file of the
// user's own in the temporary folder, which the desktop opens with its editor for plain text.
// The file stays when the editor is closed, so what the user saved in it is never lost; the
// temporary folder's own clean-up removes it. Returns the file's path, or an empty text when
// the file could not be written or the desktop has no program for it.
QString OpenInTextEditor(const QString& text);

}  // namespace kestrix
