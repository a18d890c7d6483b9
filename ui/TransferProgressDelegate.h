#pragma once

#include <QStyledItemDelegate>

// Paints the "Progress" cell of the transfer trees as a progress bar whose
// value is the model's PercentRole and whose text is the cell's text; cells
// without a percentage are painted as plain text. No widget per row.
class TransferProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
