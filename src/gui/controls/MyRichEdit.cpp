/*
 * A text edit whose context menu is built from an id and text table, each action carrying its id
 * to OnCommand. Font and colour dialogs run through ChooseFont and ChooseColour, which return
 * nothing on cancel, and the command then does nothing. Formats go through ApplyFormat, which
 * merges them into the selection, or else into the word at the caret and into the format for text
 * typed next. The chosen background is kept in m_background, empty until first set, and put into
 * the palette's Base colour.
 */
#include "gui/controls/MyRichEdit.h"

#include <QColorDialog>
#include <QContextMenuEvent>
#include <QFontDialog>
#include <QMenu>
#include <QPalette>
#include <QTextCursor>

namespace kestrix {

CMyRichEdit::CMyRichEdit(QWidget* parent) : QTextEdit(parent) {}

void CMyRichEdit::ApplyFormat(const QTextCharFormat& format) {
    QTextCursor cursor = textCursor();
    if (cursor.hasSelection()) {
        cursor.mergeCharFormat(format);
        return;
    }
    // No selection: the word at the caret, or what is typed next when the caret is not in one.
    QTextCursor word = cursor;
    word.select(QTextCursor::WordUnderCursor);
    if (word.hasSelection()) {
        word.mergeCharFormat(format);
    }
    // Always merged, so text typed next uses the format; when the caret is in no word this is its
    // only effect.
    mergeCurrentCharFormat(format);
}

bool CMyRichEdit::SetSelectionColor(const QColor& colour) {
    QTextCharFormat format;
    format.setForeground(colour);
    ApplyFormat(format);
    // Always reports success.
    return true;
}

void CMyRichEdit::AppendColoured(const QString& text, const QColor& colour) {
    // A separate cursor on the document, so the user's caret and selection stay where they are.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(colour);
    end.insertText(text, format);
}

void CMyRichEdit::OnCommand(int id) {
    switch (id) {
        case kCmdCopy:
            copy();
            break;
        case kCmdClear:
            selectAll();
            textCursor().removeSelectedText();
            clear();
            break;
        case kCmdSelectAll:
            selectAll();
            break;
        case kCmdSelectFont: {
            // The format at the caret seeds the dialog and supplies the colour kept below.
            const QTextCharFormat current = textCursor().charFormat();
            if (auto chosen = ChooseFont(current)) {
                ApplyFormat(*chosen);
            }
            break;
        }
        case kCmdBackgroundColour:
            if (auto colour = ChooseColour(m_background)) {
                m_background = *colour;
                QPalette pal = palette();
                pal.setColor(QPalette::Base, *colour);
                setPalette(pal);
            }
            break;
        default:
            break;
    }
}

std::optional<QTextCharFormat> CMyRichEdit::ChooseFont(const QTextCharFormat& initial) {
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, initial.font(), this);
    if (!ok) {
        return std::nullopt;
    }
    QTextCharFormat format;
    format.setFont(font);
    // The caret's colour travels with the font, so applying it also gives the whole selection that
    // colour.
    format.setForeground(initial.foreground());
    return format;
}

std::optional<QColor> CMyRichEdit::ChooseColour(const std::optional<QColor>& initial) {
    // The dialog starts from the last chosen background, or white; an invalid colour means the
    // user cancelled.
    const QColor colour = QColorDialog::getColor(initial.value_or(Qt::white), this);
    if (!colour.isValid()) {
        return std::nullopt;
    }
    return colour;
}

void CMyRichEdit::contextMenuEvent(QContextMenuEvent* event) {
    setFocus(Qt::MouseFocusReason);
    QMenu menu(this);
    struct Item {
        int id;
        const char* text;
    };
    // An entry with no text becomes a separator; its id is never used.
    const Item items[] = {{kCmdCopy, "&Copy"},
                          {0, nullptr},
                          {kCmdClear, "C&lear"},
                          {0, nullptr},
                          {kCmdSelectAll, "Select &All"},
                          {kCmdSelectFont, "Select &Font"},
                          {kCmdBackgroundColour, "Background &Color"}};
    for (const Item& item : items) {
        if (item.text == nullptr) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromLatin1(item.text));
        action->setData(item.id);
    }
    // exec blocks until the menu closes and returns null when it is dismissed, so no command runs.
    if (QAction* chosen = menu.exec(event->globalPos())) {
        OnCommand(chosen->data().toInt());
    }
    // Accepting stops the event from reaching the parent.
    event->accept();
}

}  // namespace kestrix
