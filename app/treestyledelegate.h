// Draws the device tree's cells: a progress bar in column 1 (done and total
// work units in Qt::UserRole and Qt::UserRole + 1), the status text of
// column 2 and the firmware version of column 3 on coloured boxes.
#pragma once

#include <QColor>
#include <QString>
#include <QStyledItemDelegate>

#include <optional>

// Background and text colour of a status box.
struct StatusColors {
    QColor background;
    QColor text;
};

// The process-wide colour table: by the exact status text ("PASS", "FAIL",
// "UPDATING", "WAITING"), and by column (3: any firmware version text).
std::optional<StatusColors> status_colors_for_text(const QString &text);
std::optional<StatusColors> status_colors_for_column(int column);

// The progress text of `value` done of `total` units: "%1%" of value * 100 /
// maximum, truncated, where a total of 0 counts as 100.
QString progress_text(int value, int total);

class TreeStyleDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
