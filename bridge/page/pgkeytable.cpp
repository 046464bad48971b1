/*
 * Supplies the key table that drives both building and reading a page, and the version rule for
 * the two keys whose size varies. PG_p copies the table once for each object and then overwrites
 * those two sizes through the functions at the end.
 */
#include "bridge/page/pgkeytable.h"

std::vector<PGKey> default_pg_keys()
{
    struct Row {
        unsigned id;
        const char *name;
        int size;
        int type;
    };
    // Row order is page order and is not sorted by id: 6 stands before 5, and 13 before 12. Moving
    // a row changes the bytes of every page that holds the key. For the PHY tables the size is an
    // upper limit, for numbers and byte arrays the exact length.
    static const Row rows[] = {
        {1, "U2PHY", 256, kPgPhyTable},
        {2, "U3PHY", 256, kPgPhyTable},
        {3, "VID", 2, kPgNumber},
        {4, "PID", 2, kPgNumber},
        {6, "MANUFACTURE", 30, kPgUsbString},
        {5, "PRODUCT", 62, kPgUsbString},
        {7, "SERIAL", 62, kPgUsbString},
        {13, "SCSI_PRODUCT", 16, kPgTextBlank},
        {12, "SCSI_VENDOR", 8, kPgTextBlank},
        {8, "DISK_HOTPLUG", 1, kPgNumber},
        {9, "LED", 1, kPgNumber},
        {10, "PINMUX1", 4, kPgNumber},
        {11, "PINMUX2", 4, kPgNumber},
        {15, "U2_MAXPWR", 1, kPgNumber},
        {18, "U3_MAXPWR", 1, kPgNumber},
        {19, "ASPMDIS", 1, kPgNumber},
        {20, "PCIE_REFCLK", 1, kPgNumber},
        {21, "DISK_IPS_THRES", 1, kPgNumber},
        {22, "SWR_1_2V", 1, kPgNumber},
        {23, "EN_UPS", 1, kPgNumber},
        {24, "PD", 4, kPgNumber},
        {25, "CUSTOMIZED_LED", 15, kPgByteArray},
        {26, "SUSPEND_LED_OFF", 1, kPgNumber},
        {27, "FORCE_USB_SPEED", 1, kPgNumber},
        {28, "FORCE_PCIE_SPEED", 1, kPgNumber},
        {29, "EN_U1U2", 1, kPgNumber},
        {30, "FORCE_USB_QUIRK", 4, kPgNumber},
        {31, "FORCE_PCIE_QUIRK", 4, kPgNumber},
        {32, "FAN", 4, kPgNumber},
        {33, "DIS_SHOW_EMPTY_DISK", 1, kPgNumber},
        {34, "FORCE_SATA_NORMAL_DMA", 1, kPgNumber},
        {35, "UART_DBG_PIN", 1, kPgNumber},
        {36, "FINGER_PRINT_EN", 1, kPgNumber},
        {37, "RM_INTERNAL_RD", 1, kPgNumber},
        {38, "HS_AUTO_SWITCH", 1, kPgNumber},
        {39, "UART_BAUD_RATE", 4, kPgNumber},
        {40, "CUSTOMIZED_DISK_IDENTIFY", 1, kPgNumber},
        {41, "HW_LED_CFG", 4, kPgNumber},
        {42, "CDROM_CFG", 15, kPgByteArray},
        {43, "SUPPORT_HID", 4, kPgNumber},
        {44, "LATE_INIT_DISK", 1, kPgNumber},
        {45, "SCSI_WP_PIN", 1, kPgNumber},
        {46, "SD_MMC_TYPE", 1, kPgNumber},
        {47, "FORCE_PORT_TYPE", 1, kPgNumber},
        {48, "BCDDEVICE", 2, kPgNumber},
        {49, "SUSPEND_DISK_OFF", 1, kPgNumber},
        {50, "SCSI_WB_PIN", 1, kPgNumber},
        {51, "CUSTOMIZED_FEATURE", 8, kPgNumber},
        {52, "PERIPH_API", 1, kPgNumber},
    };
    std::vector<PGKey> keys;
    keys.reserve(sizeof rows / sizeof rows[0]);
    // No key starts out excluded, so every record built from this table goes on the page.
    for (const Row &r : rows)
        keys.push_back(PGKey{r.id, r.name, r.size, r.type, 0});
    return keys;
}

// Both conditions must hold; this is not a comparison of version numbers
// (1.29.3 gets the small serial).
int pg_serial_size(int major, int minor, int patch)
{
    // 1.28.11 gives 62 bytes, room for 31 characters; 2.0.20 gives 30, room for 15, because its
    // minor number is below 28.
    return (major > 0 && minor >= 28 && patch >= 11) ? 62 : 30;
}

int pg_product_size(int major, int minor, int /*patch*/)
{
    // The patch number plays no part: 1.20.0 gives 62, while 2.5.0 gives 30.
    return (major > 0 && minor >= 20) ? 62 : 30;
}
