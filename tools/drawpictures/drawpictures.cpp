// Draws the window's pictures (icons, logo, tree branch lines, message-box
// icons) into resources/. Every picture of the tool is made here, from simple
// shapes; run it again after changing a drawing and commit the PNG files.
//
//   mptool-drawpictures <resources folder>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>

namespace
{

// Paints each picture into a transparent image in memory and writes it below the folder named on
// the command line. main() hands save() a relative name, a size and a drawing callback; save()
// owns the image and the painter, so the callback only draws. The shape functions scale their
// coordinates by an edge length s, which lets one shape serve several sizes, while the tree lines
// and the message-box marks use fixed pixels and fit one size only. The application object must
// exist before text is drawn. Failed writes are collected into the exit code.
const QColor kBlue(0x1f, 0x6f, 0xb5);
const QColor kGreen(0x06, 0xb0, 0x25);
const QColor kGray(0x70, 0x70, 0x70);

// Returns false, after naming the path on stderr, if the picture can't be written. With a null
// format Qt picks the file type from the name's suffix.
bool save(const QString &root, const QString &name, int w, int h, const std::function<void(QPainter &)> &draw,
          const char *format = nullptr)
{
    QImage img(w, h, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so without this fill the unpainted parts would show
    // garbage.
    img.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is saved, so that painting is finished
        // by then.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p);
    }
    const QString path = root + "/" + name;
    // The names contain subfolders, which may not exist yet. The result isn't checked here: a
    // folder that can't be made shows up as a failed save below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!img.save(path, format)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// A sheet of paper with a folded corner and a coloured band with a word.
void document(QPainter &p, int s, const QColor &band, const QString &word)
{
    // The other measures derive from this margin. For s = 32 it is 3.84, and the corner is cut
    // from (22.4, 1.92) to (28.16, 7.68), a 45 degree slope.
    const qreal m = s * 0.12;
    QPainterPath sheet;
    sheet.moveTo(m, m * 0.5);
    sheet.lineTo(s - m * 2.5, m * 0.5);
    sheet.lineTo(s - m, m * 2);
    sheet.lineTo(s - m, s - m * 0.5);
    sheet.lineTo(m, s - m * 0.5);
    sheet.closeSubpath();
    p.setPen(QPen(kGray, 1));
    p.setBrush(Qt::white);
    p.drawPath(sheet);
    p.setPen(Qt::NoPen);
    p.setBrush(band);
    // The band ends flush with the sheet's right edge, as 0.3 m + s - 1.3 m = s - m, and sticks
    // out by 0.7 m on the left.
    p.drawRect(QRectF(m * 0.3, s * 0.5, s - m * 1.3, s * 0.3));
    QFont f("DejaVu Sans");
    // A pixel size keeps the word in proportion to the band whatever the screen resolution; 32
    // gives int(7.68) = 7.
    f.setPixelSize(int(s * 0.24));
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(m * 0.3, s * 0.5, s - m * 1.3, s * 0.3), Qt::AlignCenter, word);
}

// The outline starts at the tip and runs clockwise: right half of the head, down the shaft, back
// up and out to the left. The shaft is 0.3 s wide, the head 0.8 s.
void arrow_up(QPainter &p, int s, const QColor &c)
{
    QPainterPath a;
    a.moveTo(s * 0.5, s * 0.08);
    a.lineTo(s * 0.9, s * 0.5);
    a.lineTo(s * 0.65, s * 0.5);
    a.lineTo(s * 0.65, s * 0.92);
    a.lineTo(s * 0.35, s * 0.92);
    a.lineTo(s * 0.35, s * 0.5);
    a.lineTo(s * 0.1, s * 0.5);
    a.closeSubpath();
    // The gradient spans the whole picture height, not just the arrow.
    QLinearGradient g(0, 0, 0, s);
    g.setColorAt(0, c.lighter(130));
    g.setColorAt(1, c.darker(120));
    p.setPen(QPen(c.darker(150), 1.5));
    p.setBrush(g);
    p.drawPath(a);
}

void chevron(QPainter &p, int s, bool up)
{
    p.setPen(QPen(kGray, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // y grows downwards, so an upward chevron has its middle at the smaller y: for s = 32 the ends
    // lie at 20.8 and the middle at 11.2.
    const qreal y0 = up ? s * 0.65 : s * 0.35, y1 = up ? s * 0.35 : s * 0.65;
    p.drawPolyline(QPolygonF({QPointF(s * 0.2, y0), QPointF(s * 0.5, y1), QPointF(s * 0.8, y0)}));
}

// The shackle is drawn before the body, which then covers the lower ends of its legs: they reach
// 0.45 s and the body starts at 0.42 s.
void padlock(QPainter &p, int s, bool open)
{
    p.setPen(QPen(kGray, s * 0.09));
    p.setBrush(Qt::NoBrush);
    const QRectF shackle(s * 0.3, s * 0.1, s * 0.4, s * 0.5);
    // drawArc() counts in sixteenths of a degree, counter-clockwise from three o'clock, so 0 and
    // 180 * 16 give the upper half of the ellipse.
    if (open)
        p.drawArc(shackle.translated(s * 0.18, -s * 0.04), 0, 180 * 16);
    else
        p.drawArc(shackle, 0, 180 * 16);
    p.drawLine(QPointF(s * 0.3, s * 0.35), QPointF(s * 0.3, s * 0.45));
    // This leg moves right by the same 0.18 s as the opened arc, to stay under its right end.
    p.drawLine(QPointF(s * 0.7 + (open ? s * 0.18 : 0), s * 0.33),
               QPointF(s * 0.7 + (open ? s * 0.18 : 0), s * 0.45));
    p.setPen(QPen(QColor(0xa0, 0x78, 0x10), 1.5));
    p.setBrush(QColor(0xf0, 0xc0, 0x30));
    p.drawRoundedRect(QRectF(s * 0.18, s * 0.42, s * 0.64, s * 0.48), s * 0.06, s * 0.06);
    p.setBrush(QColor(0x60, 0x48, 0x08));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(s * 0.5, s * 0.62), s * 0.06, s * 0.06);
    p.drawRect(QRectF(s * 0.48, s * 0.62, s * 0.04, s * 0.14));
}

void key(QPainter &p, int s)
{
    p.setPen(QPen(QColor(0xa0, 0x78, 0x10), s * 0.03));
    p.setBrush(QColor(0xf0, 0xc0, 0x30));
    p.drawEllipse(QPointF(s * 0.3, s * 0.5), s * 0.2, s * 0.2);
    // The shaft starts at 0.45 s, inside the bow that reaches 0.5 s, so no gap shows between them.
    // The two teeth hang from its lower edge at 0.54 s.
    p.drawRect(QRectF(s * 0.45, s * 0.46, s * 0.45, s * 0.08));
    p.drawRect(QRectF(s * 0.75, s * 0.54, s * 0.06, s * 0.14));
    p.drawRect(QRectF(s * 0.85, s * 0.54, s * 0.05, s * 0.1));
    // The hole is painted white, not cut out, so it stays white on any background.
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(s * 0.25, s * 0.5), s * 0.06, s * 0.06);
}

void folder(QPainter &p, int s)
{
    p.setPen(QPen(QColor(0xb0, 0x80, 0x20), 1));
    p.setBrush(QColor(0xf5, 0xc8, 0x50));
    QPainterPath f;
    f.moveTo(s * 0.06, s * 0.2);
    f.lineTo(s * 0.4, s * 0.2);
    f.lineTo(s * 0.48, s * 0.3);
    f.lineTo(s * 0.94, s * 0.3);
    f.lineTo(s * 0.94, s * 0.85);
    f.lineTo(s * 0.06, s * 0.85);
    f.closeSubpath();
    p.drawPath(f);
    // The lighter front panel covers the back from 0.4 s down and shares its lower edge at 0.85 s,
    // leaving the tab visible above.
    p.setBrush(QColor(0xfb, 0xdc, 0x80));
    p.drawRect(QRectF(s * 0.06, s * 0.4, s * 0.88, s * 0.45));
}

void magnifier(QPainter &p, int s)
{
    p.setPen(QPen(kGray, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.6, s * 0.6), QPointF(s * 0.88, s * 0.88));
    // The lens comes after the handle so that its rim hides the handle's rounded start.
    p.setPen(QPen(kBlue, s * 0.08));
    p.setBrush(QColor(0xd8, 0xea, 0xfa));
    p.drawEllipse(QPointF(s * 0.4, s * 0.4), s * 0.26, s * 0.26);
}

void enclosure(QPainter &p, int s, const QColor &body)
{
    // A small M.2 enclosure seen from above, USB plug to the left.
    p.setPen(QPen(body.darker(160), 1));
    p.setBrush(QColor(0xb0, 0xb0, 0xb0));
    // The plug reaches 0.2 s and the body, drawn over it, starts at 0.18 s, which hides the joint.
    p.drawRect(QRectF(s * 0.04, s * 0.4, s * 0.16, s * 0.2));
    QLinearGradient g(0, s * 0.25, 0, s * 0.75);
    g.setColorAt(0, body.lighter(140));
    g.setColorAt(1, body);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(s * 0.18, s * 0.25, s * 0.78, s * 0.5), s * 0.08, s * 0.08);
    p.setBrush(kGreen);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(s * 0.85, s * 0.36), s * 0.04, s * 0.04);
}

// Draws the disc, then calls mark with a thick white round-capped pen already set. The mark uses
// its own pixel coordinates, so they must suit the s passed here.
void circle_sign(QPainter &p, int s, const QColor &c, const std::function<void(QPainter &)> &mark)
{
    p.setPen(QPen(c.darker(130), 1.5));
    p.setBrush(c);
    p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
    p.setPen(QPen(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    mark(p);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which loads the platform plugin when it is
    // constructed. The offscreen one needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application object is built, because that removes the options Qt itself
    // handles from argc.
    if (argc != 2) {
        std::fprintf(stderr, "usage: mptool-drawpictures <resources folder>\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    // &= still calls save() after a failure, so one bad file doesn't stop the rest and each
    // failure is printed.
    bool ok = true;
    const QString icons = "icon_src/";
    ok &= save(
        root, icons + "flash_drive.ico", 32, 32, [](QPainter &p) { enclosure(p, 32, kBlue); }, "ico");
    ok &= save(root, icons + "flash-drive.png", 32, 32, [](QPainter &p) { enclosure(p, 32, kBlue); });
    ok &= save(root, icons + "folder24.png", 24, 24, [](QPainter &p) { folder(p, 24); });
    ok &= save(root, icons + "search32.png", 32, 32, [](QPainter &p) { magnifier(p, 32); });
    ok &= save(root, icons + "info32.png", 32, 32, [](QPainter &p) {
        circle_sign(p, 32, kBlue, [](QPainter &q) {
            q.drawLine(QPointF(16, 14), QPointF(16, 24));
            // With the round cap a single point becomes a dot as wide as the pen, 0.12 * 32 = 3.84
            // pixels.
            q.drawPoint(QPointF(16, 9));
        });
    });
    ok &= save(root, icons + "down-chevron32.png", 32, 32, [](QPainter &p) { chevron(p, 32, false); });
    ok &= save(root, icons + "up-chevron32.png", 32, 32, [](QPainter &p) { chevron(p, 32, true); });
    ok &= save(root, icons + "locked_64.png", 64, 64, [](QPainter &p) { padlock(p, 64, false); });
    ok &= save(root, icons + "unlocked_64.png", 64, 64, [](QPainter &p) { padlock(p, 64, true); });
    ok &= save(root, icons + "key64.png", 64, 64, [](QPainter &p) { key(p, 64); });
    ok &= save(root, icons + "up-arrow64.png", 64, 64, [](QPainter &p) { arrow_up(p, 64, kGreen); });
    ok &= save(root, icons + "configure_file32.png", 32, 32,
               [](QPainter &p) { document(p, 32, kGray, "CFG"); });
    ok &= save(root, icons + "binary_file32.png", 32, 32, [](QPainter &p) { document(p, 32, kBlue, "BIN"); });
    ok &= save(root, icons + "GDbinary_file32.png", 32, 32,
               [](QPainter &p) { document(p, 32, QColor(0xc0, 0x90, 0x10), "GD"); });
    ok &= save(root, icons + "iso_file32.png", 32, 32,
               [](QPainter &p) { document(p, 32, QColor(0x80, 0x40, 0xa0), "ISO"); });
    ok &= save(root, icons + "preload_file32.png", 32, 32, [](QPainter &p) { folder(p, 32); });
    ok &= save(root, icons + "led_file32.png", 32, 32, [](QPainter &p) { document(p, 32, kGreen, "LED"); });
    // The built-in logo: the tool's own mark, a stylised enclosure and name.
    ok &= save(root, icons + "Corvane70.png", 120, 40, [](QPainter &p) {
        // The enclosure fills the left 40 x 40 square of the wide picture; the text box starts at
        // 42 and ends at the right edge, 42 + 78 = 120.
        enclosure(p, 40, kBlue);
        QFont f("DejaVu Sans");
        f.setPixelSize(15);
        f.setBold(true);
        p.setFont(f);
        p.setPen(kBlue.darker(130));
        p.drawText(QRectF(42, 0, 78, 40), Qt::AlignVCenter | Qt::AlignLeft, "mptool");
    });
    ok &= save(root, "enum_usb/usb_icon/usb.png", 24, 24, [](QPainter &p) { enclosure(p, 24, kGray); });

    // Tree branch lines, 16 x 24 like the rows: dotted guide lines and a
    // small box with + or - for the expanders.
    const QString tree = "QTreeView/icon_src/treeview/";
    // At x = 8.5 a 1 pixel pen covers exactly column 8. At a whole number, antialiasing would
    // smear it over two columns.
    auto vline = [](QPainter &p, qreal y0, qreal y1) {
        p.setPen(QPen(QColor(0xb0, 0xb0, 0xb0), 1, Qt::DotLine));
        p.drawLine(QPointF(8.5, y0), QPointF(8.5, y1));
    };
    auto hline = [](QPainter &p) {
        p.setPen(QPen(QColor(0xb0, 0xb0, 0xb0), 1, Qt::DotLine));
        p.drawLine(QPointF(8.5, 12.5), QPointF(16, 12.5));
    };
    auto box = [](QPainter &p, bool plus) {
        // Whole coordinates are sharp without antialiasing. The frame then covers columns 4 to 12
        // and rows 8 to 16, centred on pixel (8, 12), where the guide lines cross.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QColor(0x90, 0x90, 0x90));
        p.setBrush(Qt::white);
        p.drawRect(4, 8, 8, 8);
        p.setPen(QColor(0x40, 0x40, 0x40));
        p.drawLine(6, 12, 10, 12);
        if (plus)
            p.drawLine(8, 10, 8, 14);
    };
    ok &= save(root, tree + "border-line.png", 16, 24, [&](QPainter &p) { vline(p, 0, 24); });
    ok &= save(root, tree + "border-more.png", 16, 24, [&](QPainter &p) {
        vline(p, 0, 24);
        hline(p);
    });
    ok &= save(root, tree + "border-end.png", 16, 24, [&](QPainter &p) {
        // Stops at the middle of the row, where the horizontal line leaves it, so nothing leads on
        // to the row below.
        vline(p, 0, 12.5);
        hline(p);
    });
    ok &= save(root, tree + "border-expand.png", 16, 24, [&](QPainter &p) { box(p, true); });
    ok &= save(root, tree + "border-collapse.png", 16, 24, [&](QPainter &p) { box(p, false); });
    ok &= save(root, tree + "border-expand-more.png", 16, 24, [&](QPainter &p) {
        // The line goes first, so the box's white fill covers its middle and the sign stays
        // readable.
        vline(p, 0, 24);
        box(p, true);
    });
    ok &= save(root, tree + "border-collapse-more.png", 16, 24, [&](QPainter &p) {
        vline(p, 0, 24);
        box(p, false);
    });

    const QString box_icons = "qmsgbox/image/";
    ok &= save(root, box_icons + "Fail_icon.png", 48, 48, [](QPainter &p) {
        circle_sign(p, 48, QColor(0xd8, 0x30, 0x30), [](QPainter &q) {
            q.drawLine(QPointF(16, 16), QPointF(32, 32));
            q.drawLine(QPointF(32, 16), QPointF(16, 32));
        });
    });
    ok &= save(root, box_icons + "Success_icon.png", 48, 48, [](QPainter &p) {
        circle_sign(p, 48, kGreen, [](QPainter &q) {
            q.drawPolyline(QPolygonF({QPointF(14, 25), QPointF(21, 32), QPointF(34, 17)}));
        });
    });
    ok &= save(root, box_icons + "Warning_icon.png", 48, 48, [](QPainter &p) {
        QPainterPath t;
        t.moveTo(24, 4);
        t.lineTo(45, 42);
        t.lineTo(3, 42);
        t.closeSubpath();
        p.setPen(QPen(QColor(0xb0, 0x80, 0x00), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(QColor(0xff, 0xcc, 0x20));
        p.drawPath(t);
        // The round caps add 2.5 pixels at each end: the stroke reaches down to 31.5 and the dot
        // starts at 33.5, which leaves a 2 pixel gap.
        p.setPen(QPen(Qt::black, 5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(24, 16), QPointF(24, 29));
        p.drawPoint(QPointF(24, 36));
    });
    // 1 means at least one picture wasn't written; wrong usage gives 2 above.
    return ok ? 0 : 1;
}
