#pragma once

#include <QColor>
#include <QFont>
#include <QTextCharFormat>
#include <QTextEdit>
#include <optional>

namespace kestrix {

// Rich text log view with its context menu: copy, clear, select all, font and background.
class CMyRichEdit : public QTextEdit {
    Q_OBJECT
  public:
    static constexpr int kCmdCopy = 101;
    static constexpr int kCmdClear = 102;
    static constexpr int kCmdSelectAll = 103;
    static constexpr int kCmdSelectFont = 104;
    static constexpr int kCmdBackgroundColour = 105;

    explicit CMyRichEdit(QWidget* parent = nullptr);

    // Colours the selection, or the word at the caret when nothing is selected.
    bool SetSelectionColor(const QColor& colour);
    // Runs one of the context menu's commands.
    void OnCommand(int id);
    // Appends text in a colour at the end, keeping the user's selection.
    void AppendColoured(const QString& text, const QColor& colour);

    std::optional<QColor> BackgroundColour() const { return m_background; }

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // The dialogs; a test replaces them. Each returns nothing when the user cancels.
    virtual std::optional<QTextCharFormat> ChooseFont(const QTextCharFormat& initial);
    virtual std::optional<QColor> ChooseColour(const std::optional<QColor>& initial);

  private:
    void ApplyFormat(const QTextCharFormat& format);

    std::optional<QColor> m_background;
};

}  // namespace kestrix
