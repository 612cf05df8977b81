#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <vector>

class QPrinter;
class QWidget;
class QTextEdit;

namespace kestrix {

// How a log goes onto paper: a monospaced font one sixtieth of the page high, lines from a
// margin of a eleventh of the page width, eight lines' room left for the footer "- n/N -".
// All sizes are in the printer's device units (its printable area).
struct PrintLayout {
    int pageWidth = 0;
    int pageHeight = 0;
    QFont font;
    int lineHeight = 0;    // text height plus external leading
    int ascent = 0;        // from a line's top to its base line
    int charsPerLine = 0;  // page width by the average character width
    int maxCharWidth = 0;
    int linesPerPage = 0;

    int LineX() const { return pageWidth / 11; }
    int LineY(int slot) const { return pageWidth / 11 + slot * lineHeight; }
    // The footer, placed as if it were 15 characters wide.
    int FooterX() const { return (pageWidth - 15 * maxCharWidth) / 2; }
    int FooterY() const { return linesPerPage * lineHeight + pageWidth / 9; }
    int PageCount(int lineCount) const { return (lineCount + linesPerPage - 1) / linesPerPage; }
};

// The layout on `printer`; the font face follows the system's language (the Chinese face on a
// Chinese (PRC) system, otherwise Courier New or a face of the same metrics).
PrintLayout ComputePrintLayout(QPrinter& printer);

// The log's lines as they are printed: one per line of the text, a line longer than the page
// carried on in the lines below it (nothing is cut off).
QStringList PrintLines(const QString& text, int charsPerLine);

// The pages in the order they come out: collated, every copy is the document once; otherwise
// each page as many times as copies.
std::vector<int> PrintOrder(int pages, int copies, bool collate);

// "- n/N -" under page n (from 1) of N.
QString PageFooter(int page, int pageCount);

// Prints the log view's text: the system's print dialog (one copy, collated, no selection),
// then the pages. The owner is disabled while the document is made (the caller enables it
// again) and names the document by its window title. True when the user cancelled or there
// is nothing to print; false when the printer failed (printing then stops).
bool PrintLog(QWidget* owner, QTextEdit* log);

// Whether the system has any printer set up.
bool HasPrinter();

// The message a failed printout shows (text, then why and what to do).
QString PrintFailureText();
QString PrintFailureDetails(bool hasPrinter);

// The pages of `lines` onto a printer already set up (the dialog's, or a PDF file).
bool PrintLogTo(QPrinter& printer, QWidget* owner, const QStringList& lines,
                const PrintLayout& layout);

}  // namespace kestrix
