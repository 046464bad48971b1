/*
 * Builds a plain text report on the selected devices. device_report_text queries each device into
 * one reused FLASH_INF record, lets the record build its lines, and passes it to
 * device_report_section for the layout. That order matters, as the section only prints the lines
 * it finds in the record.
 */
#include "app/engine/devicereport.h"

#include "qtbridge/qquiry_device.h"

#include <QTextStream>

namespace
{

const QString kStars(62, QLatin1Char('*'));

QString text(const std::string &s)
{
    // Passes the length, so the text is not cut at a NUL inside it.
    return QString::fromUtf8(s.data(), int(s.size()));
}

} // namespace

QString device_report_section(const QString &name, const FLASH_INF &inf)
{
    QString out;
    QTextStream s(&out);
    s << kStars << "\nDevice : " << name << "\n" << kStars << "\n";
    for (const std::string &line : inf.lines)
        s << text(line) << "\n";
    s << "\n"
      << "Boot Mode : " << text(inf.boot_mode) << "\n"
      << "FW Ver : " << text(inf.fw_ver) << "\n"
      << "FW Build Date : " << text(inf.fw_build_date) << "\n"
      << "IC Pkg Type : " << text(inf.ic_pkg_type) << "\n"
      << "UUID : " << text(inf.uuid) << "\n"
      << "\n"
      << "Disconn_ForceUSB2 : " << text(inf.disconn_force_usb2) << "\n"
      << "\n\n\n";
    s.flush();
    return out;
}

QString device_report_text(const Dlist::DLIST_SEL &devs, const QStringList &labels)
{
    QString result;
    qQuiry_device query;
    FLASH_INF inf;
    for (std::size_t i = 0; i < devs.size(); ++i) {
        Dlist::DEVICE_INF *dev = devs[i];
        // A null entry gets no section but still counts as a position, so the device at index 2
        // keeps labels.at(2).
        if (!dev)
            continue;
        const int at = static_cast<int>(i);
        const QString name = at < labels.size() && !labels.at(at).isEmpty()
                                 ? labels.at(at)
                                 : text(dev->userData(Dlist::RoleDeviceName));
        query.Quiry_Device(dev, inf);
        inf.Print_FlashInf();
        result += device_report_section(name, inf);
    }
    return result;
}
