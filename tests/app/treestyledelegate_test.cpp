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
    EXPECT_EQ(delegate.sizeHint(option, model.index(0, 1)), QSize(120, 24));
    EXPECT_EQ(delegate.sizeHint(option, model.index(0, 2)), QSize(100, 24));
    EXPECT_EQ(delegate.sizeHint(option, model.index(0, 0)).height(), 24);
}

} // namespace
