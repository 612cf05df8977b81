#pragma once

#include <QAbstractItemView>
#include <QPalette>

namespace kestrix {

// Lists of the panels show their selection also while another control has the focus.
inline void KeepSelectionVisible(QAbstractItemView* view) {
    QPalette pal = view->palette();
    for (auto role : {QPalette::Highlight, QPalette::HighlightedText}) {
        pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
    }
    view->setPalette(pal);
}

}  // namespace kestrix
