/*
 * Turns a log view's plain text into printed pages. ComputePrintLayout sizes the font, lines and
 * margins from the chosen printer, PrintLines cuts the text to the page width, PrintOrder lists
 * the pages for the copies and collation, and PrintLogTo paints them with their footers. PrintLog
 * chains these after the print dialog, and HasPrinter and the failure texts serve the caller after
 * a false result.
 */
#include "gui/workflows/PrintLog.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTextEdit>
#include <QWidget>

#include "core/shell/LanguageConvertor.h"

namespace kestrix {

namespace {

// The page holds this many font heights.
constexpr int kFontHeightsPerPage = 60;
// Lines of the page kept free of text: the footer sits in them.
constexpr int kFooterLines = 8;

QStringList FontFaces() {
    if (CLanguageConvertor::IsChinesePrcLocale(CLanguageConvertor::SystemLocaleName())) {
        return {QStringLiteral("SimSun"),
                QStringLiteral("宋体"),
                QStringLiteral("NSimSun"),
                QStringLiteral("AR PL UMing CN"),
                QStringLiteral("Noto Serif CJK SC"),
                QStringLiteral("Noto Sans CJK SC"),
                QStringLiteral("WenQuanYi Micro Hei Mono")};
    }
    // Liberation Mono has Courier New's metrics where Courier New itself is not installed.
    return {QStringLiteral("Courier New"), QStringLiteral("Liberation Mono"),
            QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")};
}

}  // namespace

// Example: a printable area 6600 high and 4800 wide gives a 110-pixel font; if that font measures
// 128 per line and 66 per average character, the page takes 4800 / 66 = 72 characters and 6600 /
// 128 - 8 = 43 lines.
PrintLayout ComputePrintLayout(QPrinter& printer) {
    PrintLayout layout;
    layout.pageWidth = printer.width();
    layout.pageHeight = printer.height();
    layout.font.setFamilies(FontFaces());
    layout.font.setStyleHint(QFont::TypeWriter);
    layout.font.setPixelSize(std::max(1, layout.pageHeight / kFontHeightsPerPage));
    const QFontMetrics metrics(layout.font, &printer);
    layout.lineHeight = std::max(1, metrics.height() + metrics.leading());
    layout.ascent = metrics.ascent();
    // The inner max guards the division; the outer keeps the step PrintLines cuts long lines by
    // above zero.
    layout.charsPerLine = std::max(1, layout.pageWidth / std::max(1, metrics.averageCharWidth()));
    layout.maxCharWidth = metrics.maxWidth();
    // A page too small for the footer's room still carries one line, so printing ends.
    layout.linesPerPage = std::max(1, layout.pageHeight / layout.lineHeight - kFooterLines);
    return layout;
}

// Example with charsPerLine 3: "abcdefg\r\nxy\n" splits into "abcdefg\r", "xy" and ""; the
// trailing empty entry goes, the CR is chopped, and the result is "abc", "def", "g", "xy". Empty
// text yields no lines.
QStringList PrintLines(const QString& text, int charsPerLine) {
    QStringList lines = text.split(QLatin1Char('\n'));
    // The text's last line break ends a line; it does not start an empty one.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    QStringList out;
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (line.size() <= charsPerLine) {
            out.push_back(line);
            continue;
        }
        for (qsizetype at = 0; at < line.size(); at += charsPerLine) {
            out.push_back(line.mid(at, charsPerLine));
        }
    }
    return out;
}

// Example with 2 pages and 2 copies: collated gives 0, 1, 0, 1; uncollated gives 0, 0, 1, 1. Zero
// pages or copies gives an empty order.
std::vector<int> PrintOrder(int pages, int copies, bool collate) {
    std::vector<int> order;
    if (collate) {
        for (int c = 0; c < copies; ++c)
            for (int p = 0; p < pages; ++p) order.push_back(p);
    } else {
        for (int p = 0; p < pages; ++p)
            for (int c = 0; c < copies; ++c) order.push_back(p);
    }
    return order;
}

QString PageFooter(int page, int pageCount) {
    return QStringLiteral("- %1/%2 -").arg(page).arg(pageCount);
}

bool PrintLog(QWidget* owner, QTextEdit* log) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setCopyCount(1);
    printer.setCollateCopies(true);
    QPrintDialog dialog(&printer, owner);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    // A cancelled dialog counts as success: only a printer failure returns false.
    if (dialog.exec() != QDialog::Accepted) return true;
    // The layout is taken after the dialog, on the printer and paper the user settled on.
    const PrintLayout layout = ComputePrintLayout(printer);
    const QStringList lines = PrintLines(log->toPlainText(), layout.charsPerLine);
    if (lines.isEmpty()) return true;
    return PrintLogTo(printer, owner, lines, layout);
}

bool HasPrinter() {
    return !QPrinterInfo::availablePrinterNames().isEmpty();
}

QString PrintFailureText() {
    return QStringLiteral("The printout could not be printed.");
}

QString PrintFailureDetails(bool hasPrinter) {
    if (!hasPrinter) {
        return QStringLiteral(
            "No printer is set up on this computer. Add one in the system's "
            "printer settings, then print again.");
    }
    return QStringLiteral(
        "The printer did not take the document. Check that it is switched on, "
        "connected and has paper, then print again.");
}

bool PrintLogTo(QPrinter& printer, QWidget* owner, const QStringList& lines,
                const PrintLayout& layout) {
    if (lines.isEmpty()) return true;
    // A null owner is allowed: nothing is disabled and the document keeps whatever name the
    // printer has.
    if (owner != nullptr) {
        owner->setEnabled(false);
        printer.setDocName(owner->window()->windowTitle());
    }
    // Ceiling division: 100 lines at 43 per page give (100 + 42) / 43 = 3 pages.
    const int pageCount = layout.PageCount(static_cast<int>(lines.size()));
    // Where the print system makes the copies itself, the document goes to it once.
    const int copies = printer.supportsMultipleCopies() ? 1 : std::max(1, printer.copyCount());
    const std::vector<int> order = PrintOrder(pageCount, copies, printer.collateCopies());

    QPainter painter;
    if (!painter.begin(&printer)) return false;
    painter.setFont(layout.font);
    painter.setPen(Qt::black);
    for (size_t n = 0; n < order.size(); ++n) {
        // A new page comes before every page but the first; if it fails, the job is aborted and
        // painting ended.
        if (n > 0 && !printer.newPage()) {
            printer.abort();
            painter.end();
            return false;
        }
        const int page = order[n];
        for (int slot = 0; slot < layout.linesPerPage; ++slot) {
            const qsizetype index = static_cast<qsizetype>(page) * layout.linesPerPage + slot;
            // Only the last page stops early, when the lines run out.
            if (index >= lines.size()) break;
            // drawText at a point places the base line, so the ascent is added to put the line's
            // top at LineY.
            painter.drawText(QPoint(layout.LineX(), layout.LineY(slot) + layout.ascent),
                             lines[index]);
        }
        // Page indexes count from 0, footers from 1.
        painter.drawText(QPoint(layout.FooterX(), layout.FooterY() + layout.ascent),
                         PageFooter(page + 1, pageCount));
    }
    return painter.end();
}

}  // namespace kestrix
