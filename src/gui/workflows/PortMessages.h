#pragma once

#include <QString>

class QDialog;
class QPushButton;
class QWidget;
class QMessageBox;

namespace kestrix {

// The caption of a message that has none of its own.
inline constexpr const char* kMessageCaption = "Kestrix";

// A message box with one OK button, shown without waiting for the user (a run keeps going
// while it is up); it deletes itself when dismissed.
QMessageBox* ShowPortMessage(QWidget* parent, const QString& text,
                             const QString& caption = QString::fromLatin1(kMessageCaption));

// The look of the batch and multi-port windows: the skin's light panel and its action accent.
void StylePortDialog(QDialog* dialog);
void StylePortDialogButton(QPushButton* button);

}  // namespace kestrix
