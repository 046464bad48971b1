// The media steps: the ISO image in the bridge's CD-ROM area and the disk
// image in the shadow MBR of an Opal drive.
#include "app/engine/flashid.h"
#include "app/engine/mediafit.h"
#include "app/engine/qfwupdatethread.h"

#include "bridge/sptiupdate.h"
#include "common/log.h"
#include "opal/opalsed.h"

#include <fstream>
#include <stdexcept>

// Checks the flash part's size against the image before the first write, so an image that does not
// fit leaves the flash as it was. A failure is logged and returned as -1, and the device is closed
// on that path too.
int QFwUpdateThread::Burn_iso()
{
    Dlist::DEVICE_INF &dev = *m_current;
    SptiUpdate update;
    dev.open_fd();
    int result = 0;
    try {
        if (dev.is_invalid())
            throw std::runtime_error("Invalid dHandle.");
        if (!m_data.conf.has_cdrom_cfg)
            throw std::runtime_error("Configure doesn't contain \"CDROM_CFG\" info.");
        std::uint32_t id = 0;
        if (update.read_flash_id(dev, &id) != 0)
            throw std::runtime_error("Get flash ID failed.");
        // The table lookup takes the ID as bytes, lowest first: 0x00123456 becomes 56 34 12 00.
        const char idBytes[4] = {static_cast<char>(id & 0xFF), static_cast<char>((id >> 8) & 0xFF),
                                 static_cast<char>((id >> 16) & 0xFF), static_cast<char>((id >> 24) & 0xFF)};
        // Static, so the table is built once, on the first call, and shared by later ones; C++
        // makes that first construction safe when several workers arrive together.
        static const Flash::FLASH_PRODUCT_TABLE table;
        const int sizeKB = table.get_flash_size_kB(idBytes, 4);
        const std::string iso = m_data.options.isoFile.toStdString();
        const std::uint32_t isoSize = update.get_file_size(iso);
        // The image must end inside the part from where it starts: a write
        // past the part's end would land at its start, on the firmware. A
        // missing file reads as 0xFFFFFFFF and fails here as well.
        if (!iso_fits_flash(isoSize, m_data.conf.cdrom_cfg_value(), sizeKB))
            throw format_runtime_error("%s flash size: %d kBytes.",
                                       dev.userData(Dlist::RoleDevicePath).c_str(), sizeKB);
        if (update.write_bin(dev, iso, m_data.conf.cdrom_cfg_value(), [this](int n) { progress_add(n); }) !=
            0)
            throw std::runtime_error("Burn iso failed.");
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Burn_iso", "Img burn failed. %s", e.what());
        result = -1;
    }
    dev.close_fd();
    return result;
}

// Opens and closes the device itself, so call it with the device closed. A query that fails is
// treated like a drive without Opal or with its shadow MBR off: the result is 0 and cleaned is
// false.
int QFwUpdateThread::clean_mbr(bool *cleaned)
{
    Dlist::DEVICE_INF &dev = *m_current;
    OpalSed opal;
    dev.open_fd();
    bool supported = false, enabled = false;
    int result = 0;
    if (opal.mbr_isEnabled(dev, &supported, &enabled) != 0 || !supported || !enabled) {
        MP_LOG(LogLevel::Warning, "QFwUpdateThread::clean_mbr",
               "Disk not support opal or mbr is not enabled.");
        if (cleaned)
            *cleaned = false;
    } else {
        result = opal.mbr_clean_with_msid(dev);
        // A clean that fails leaves cleaned false and hands the Opal code back to the caller, so
        // the two outcomes without a clean differ in the return value.
        if (cleaned)
            *cleaned = result == 0;
    }
    dev.close_fd();
    return result;
}

// Disables an enabled shadow MBR first, then writes the image chunk by chunk and finishes with
// mbr_done. Any failure, whatever code the lower call gave, is logged and returned as -1.
int QFwUpdateThread::Write_mbr()
{
    Dlist::DEVICE_INF &dev = *m_current;
    // Tells the end of the method whether there is an open to undo: when clean_mbr fails, this
    // method has not opened the device yet.
    bool opened = false;
    int result = 0;
    try {
        bool cleaned = false;
        const int rc = clean_mbr(&cleaned);
        if (rc != 0)
            throw format_runtime_error("Clean mbr failed. %d", rc);
        SptiUpdate update;
        OpalSed opal;
        dev.open_fd();
        opened = true;
        if (dev.is_invalid())
            throw std::runtime_error("Invalid dHandle.");
        if (update.hwdma_set_enable(dev, 0) != 0)
            throw std::runtime_error("Stop hw dma failed.");
        const std::string path = m_data.options.imgFile.toStdString();
        const std::uint32_t fileSize = update.get_file_size(path);
        // A missing image reads as 0xFFFFFFFF: refuse it before the drive is
        // taken over for a write.
        if (!mbr_image_size_ok(fileSize))
            throw std::runtime_error("Unable to open file for read");
        // mbr_write_init gets the address of this value, so the loop below counts down whatever it
        // holds after that call, not fileSize itself.
        int size = static_cast<int>(fileSize);
        std::uint32_t maxBuf = 0;
        const int bufRc = update.get_fw_max_bufSize(dev, &maxBuf);
        if (bufRc != 0)
            throw format_runtime_error("Get max bufsize failed. %d", bufRc);
        if (opal.mbr_write_init(dev, &size) != 0)
            throw std::runtime_error("Mbr write init failed.");
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open())
            throw std::runtime_error("Unable to open file for read");
        std::uint32_t offset = 0;
        while (size > 0) {
            void *data = nullptr;
            unsigned n = 0;
            // The Opal object supplies the buffer and the chunk length for this offset; mbr_write
            // then sends what was read into it.
            opal.mbr_write_prepare(offset, &data, &n);
            // A zero length would leave size unchanged and the loop would never end.
            if (!data || n == 0)
                throw std::runtime_error("File read error.");
            file.read(static_cast<char *>(data), static_cast<std::streamsize>(n));
            // A short read counts as a failure, so a file that ends before the promised chunk is
            // full never sends a partly filled buffer.
            if (!file || static_cast<unsigned>(file.gcount()) != n)
                throw std::runtime_error("File read error.");
            if (opal.mbr_write(dev) != 0)
                throw std::runtime_error("Opal write mbr failed");
            progress_add(static_cast<int>(n));
            // offset and size move together. With size 100000 and a first chunk of 65536, the next
            // pass asks for offset 65536 with 34464 left; a chunk of that length brings size to 0
            // and ends the loop.
            offset += n;
            size -= static_cast<int>(n);
        }
        file.close();
        // Reached only after the whole count was written; an error in the loop skips it.
        if (opal.mbr_done(dev) != 0)
            throw std::runtime_error("Opal mbr done failed.");
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Write_mbr", "Update mbr failed. %s", e.what());
        result = -1;
    }
    if (opened)
        dev.close_fd();
    return result;
}
