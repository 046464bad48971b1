#include "app/treestyledelegate.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QStyleOptionProgressBar>

namespace
{

struct ColorTable {
    QHash<QString, StatusColors> byText;
    QHash<int, StatusColors> byColumn;
};

const ColorTable &color_table()
{
    static const ColorTable table = [] {
        ColorTable t;
        t.byText.insert("PASS", {QColor("#06B025"), QColor("white")});
        t.byText.insert("FAIL", {QColor("red"), QColor("white")});
        // The device passed or failed, and the results store could not keep it.
        t.byText.insert(QString::fromUtf8("PASS · NO RECORD"), {QColor("#B35900"), QColor("white")});
        t.byText.insert(QString::fromUtf8("FAIL · NO RECORD"), {QColor("red"), QColor("white")});
        t.byText.insert("UPDATING", {QColor("#FFEE00"), QColor("black")});
        t.byText.insert("WAITING", {QColor("lightgray"), QColor("black")});
        t.byColumn.insert(3, {QColor("lightgray"), QColor("black")});
        return t;
    }();
    return table;
}

// Black on this green has a contrast ratio above 7:1, on the white groove
// 21:1.
const QColor kProgressFill("#06B025");
const QColor kProgressText(Qt::black);

QRect shrunk(const QRect &r)
{
    return r.adjusted(3, 4, -3, -4);
}

} // namespace

std::optional<StatusColors> status_colors_for_text(const QString &text)
{
    auto it = color_table().byText.constFind(text);
    if (it == color_table().byText.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<StatusColors> status_colors_for_column(int column)
{
    auto it = color_table().byColumn.constFind(column);
    if (it == color_table().byColumn.constEnd())
        return std::nullopt;
    return *it;
}

QString progress_text(int value, int total)
{
    const qint64 maximum = total == 0 ? 100 : total;
    return QStringLiteral("%1%").arg(static_cast<qint64>(value) * 100 / maximum);
}

void TreeStyleDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const
{
    painter->save();
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
    const int column = index.column();

    const QVariant done = index.data(Qt::UserRole);
    if (column == 1 && done.isValid()) {
        const int total = index.data(Qt::UserRole + 1).toInt();
        QStyleOptionProgressBar bar;
        bar.rect = shrunk(opt.rect);
        bar.state = QStyle::State_Horizontal | (opt.state & QStyle::State_Enabled);
        bar.minimum = 0;
        bar.maximum = total == 0 ? 100 : total;
        bar.progress = done.toInt();
        bar.textVisible = false;
        bar.palette = opt.palette;
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            bar.palette.setColor(g, QPalette::Highlight, kProgressFill);
        // Without the widget: the tree's own style-sheet rule would
        // otherwise be drawn as the bar's groove, which then disappears.
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, nullptr);
        // The percentage on top, in one colour that reads on the fill and on
        // the groove alike: a style's own two-colour text splits where it
        // thinks the fill ends, which is not always where it is drawn.
        painter->setPen(kProgressText);
        painter->setFont(opt.font);
        painter->drawText(bar.rect, Qt::AlignCenter, progress_text(bar.progress, total));
        painter->restore();
        return;
    }

    const QVariant display = index.data(Qt::DisplayRole);
    if ((column == 2 || column == 3) && display.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        const QString text = display.toString();
        std::optional<StatusColors> colors = status_colors_for_text(text);
        if (!colors)
            colors = status_colors_for_column(column);
        if (colors) {
            const QRect box = shrunk(opt.rect);
            painter->fillRect(box, colors->background);
            painter->setPen(colors->text);
            painter->setFont(opt.font);
            painter->drawText(box, Qt::AlignCenter, text);
        }
        painter->restore();
        return;
    }

    QStyledItemDelegate::paint(painter, option, index);
    painter->restore();
}

QSize TreeStyleDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The design sizes at the window's 9 pt; a larger font widens the bar
    // and the status box to their texts and makes the rows taller.
    const QSize base = QStyledItemDelegate::sizeHint(option, index);
    const QFontMetrics &fm = option.fontMetrics;
    const int height = qMax(24, fm.height() + 9);
    switch (index.column()) {
    case 1:
        return QSize(qMax(120, fm.horizontalAdvance(QStringLiteral("100%")) * 3), height);
    case 2:
        return QSize(qMax(100, qMax(fm.horizontalAdvance(QStringLiteral("UPDATING")),
                                    fm.horizontalAdvance(index.data(Qt::DisplayRole).toString())) +
                                   4 * fm.averageCharWidth()),
                     height);
    default:
        return QSize(base.width() + 8, height);
    }
}

#include "moc_treestyledelegate.cpp"
