/*
 * Draws a progress bar through the current style for cells whose model gives a PercentRole value,
 * with the cell's text inside it, and leaves every other cell to the default painting.
 */
#include "ui/TransferProgressDelegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include "presentation/TransferTreeModel.h"

void TransferProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const
{
    const QVariant percent = index.data(TransferTreeModel::PercentRole);
    if (!percent.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    // The bar is inset by one pixel on each side, leaving a border inside the cell.
    bar.rect = option.rect.adjusted(1, 1, -1, -1);
    bar.state = option.state | QStyle::State_Horizontal;
    bar.direction = option.direction;
    bar.fontMetrics = option.fontMetrics;
    bar.palette = option.palette;
    bar.minimum = 0;
    bar.maximum = 1000;
    // The percentage is scaled to tenths and rounded; e.g. 42.37 gives 424 of 1000, and values
    // outside 0 to 100 are clamped.
    bar.progress = qBound(0, int(percent.toDouble() * 10 + 0.5), 1000);
    // A narrowed column cuts the text rather than wrapping it out of the bar.
    bar.text = option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, bar.rect.width() - 4);
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    // The highlight is filled over the whole cell first, because the bar covers only the inset
    // rectangle.
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, option.palette.highlight());
    const QWidget* widget = option.widget;
    // Falls back to the application style when the option carries no widget.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}
