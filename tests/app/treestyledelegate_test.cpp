// The device tree's drawing: the progress text, the colour table and what
// the delegate paints into a cell.
#include "app/treestyledelegate.h"

#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTreeView>

#include <gtest/gtest.h>

namespace
{

struct ProgressCase {
    int value, total;
    const char *text;
};

TEST(TreeStyleDelegate, ProgressText)
{
    const ProgressCase cases[] = {
        {0, 0, "0%"},                // a new row: total 0 counts as 100
        {50, 0, "50%"},              //
        {1, 3, "33%"},               // truncated
        {3, 3, "100%"},              //
        {30000000, 40000000, "75%"}, // value * 100 past 32 bits
    };
    for (const ProgressCase &c : cases)
        EXPECT_EQ(progress_text(c.value, c.total), c.text) << c.value << "/" << c.total;
}

TEST(TreeStyleDelegate, ColourTable)
{
    struct Case {
        const char *text;
        const char *background;
        const char *foreground;
    } cases[] = {{"PASS", "#06b025", "#ffffff"},
                 {"FAIL", "#ff0000", "#ffffff"},
                 {"UPDATING", "#ffee00", "#000000"},
                 {"WAITING", "#d3d3d3", "#000000"}};
    for (const Case &c : cases) {
        auto colors = status_colors_for_text(c.text);
        ASSERT_TRUE(colors) << c.text;
        EXPECT_EQ(colors->background.name(), c.background) << c.text;
        EXPECT_EQ(colors->text.name(), c.foreground) << c.text;
    }
    EXPECT_FALSE(status_colors_for_text("pass")); // exact, case-sensitive
    EXPECT_FALSE(status_colors_for_column(2));
    ASSERT_TRUE(status_colors_for_column(3));
    EXPECT_EQ(status_colors_for_column(3)->background.name(), "#d3d3d3");
}

// Paints one cell of a four-column row into an image (the view styled as
// the window styles its tree).
QImage painted(int column, const QVariant &display, const QVariant &done = {}, const QVariant &total = {})
{
    QStandardItemModel model(1, 4);
    QTreeView view;
    view.setStyleSheet("QTreeView { border-top: none; }");
    view.setModel(&model);
    TreeStyleDelegate delegate;
    model.setData(model.index(0, column), display, Qt::DisplayRole);
    model.setData(model.index(0, column), done, Qt::UserRole);
    model.setData(model.index(0, column), total, Qt::UserRole + 1);
    QImage image(200, 24, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.initFrom(&view);
    option.rect = QRect(0, 0, 200, 24);
    option.widget = &view;
    delegate.paint(&painter, option, model.index(0, column));
    painter.end();
    return image;
}

// The colour a few pixels inside the box's top-right corner (clear of any
// text).
QColor painted_corner(int column, const QVariant &display)
{
    return painted(column, display).pixelColor(194, 5);
}

TEST(TreeStyleDelegate, ProgressBarIsFilledUpToItsValue)
{
    const QImage half = painted(1, {}, 40, 100);
    auto green = [](QColor c) { return c.green() > c.red() + 60 && c.green() > c.blue() + 60; };
    EXPECT_TRUE(green(half.pixelColor(30, 12)));
    EXPECT_FALSE(green(half.pixelColor(170, 12)));
    // The groove is drawn: the empty part differs from the cell around it.
    const QImage empty = painted(1, {}, 0, 0);
    EXPECT_NE(empty.pixelColor(3, 12).name(), "#ffffff");
    EXPECT_EQ(empty.pixelColor(1, 12).name(), "#ffffff");
}

// The percentage stays readable wherever the fill ends, under it or past
// it: both halves of the text (one on the fill, one on the groove when the
// fill ends in the middle) have dark pixels at every fill.
TEST(TreeStyleDelegate, ProgressTextReadsOnEveryFill)
{
    auto dark_pixels = [](const QImage &image, int from, int to) {
        int n = 0;
        for (int y = 6; y < 18; ++y)
            for (int x = from; x < to; ++x)
                n += qGray(image.pixel(x, y)) < 60;
        return n;
    };
    for (int percent : {0, 10, 32, 45, 50, 55, 68, 90, 100}) {
        const QImage bar = painted(1, {}, percent, 100);
        EXPECT_GT(dark_pixels(bar, 60, 100), 10) << percent << "%, left half";
        EXPECT_GT(dark_pixels(bar, 100, 140), 10) << percent << "%, right half";
    }
}

TEST(TreeStyleDelegate, StatusBoxesAreFilledByTextThenByColumn)
{
    EXPECT_EQ(painted_corner(2, "PASS").name(), "#06b025");
    EXPECT_EQ(painted_corner(2, "FAIL").name(), "#ff0000");
    EXPECT_EQ(painted_corner(2, "SOMETHING").name(), "#ffffff"); // drawn plainly
    EXPECT_EQ(painted_corner(3, "1.2.3").name(), "#d3d3d3");
    EXPECT_EQ(painted_corner(3, "PASS").name(), "#06b025"); // the text comes first
}

TEST(TreeStyleDelegate, SizeHints)
{
    QStandardItemModel model(1, 4);
    TreeStyleDelegate delegate;
    QStyleOptionViewItem option;
    // The window's 9 pt at 96 dpi: the design sizes.
    QFont design(QStringLiteral("DejaVu Sans"));
    design.setPixelSize(12);
    option.font = design;
    option.fontMetrics = QFontMetrics(design);
    EXPECT_EQ(delegate.sizeHint(option, model.index(0, 1)), QSize(120, 24));
    EXPECT_EQ(delegate.sizeHint(option, model.index(0, 2)), QSize(100, 24));
    EXPECT_EQ(delegate.sizeHint(option, model.index(0, 0)).height(), 24);

    // A large font: rows and boxes grow with it, the texts fit.
    QFont large = option.font;
    large.setPixelSize(40);
    option.font = large;
    option.fontMetrics = QFontMetrics(large);
    for (int column : {0, 1, 2})
        EXPECT_GE(delegate.sizeHint(option, model.index(0, column)).height(), option.fontMetrics.height() + 4)
            << column;
    EXPECT_GT(delegate.sizeHint(option, model.index(0, 1)).width(),
              option.fontMetrics.horizontalAdvance("100%") + 8);
    EXPECT_GT(delegate.sizeHint(option, model.index(0, 2)).width(),
              option.fontMetrics.horizontalAdvance("UPDATING") + 8);
}

} // namespace
