// The parameter settings panel: the most-used values of the selected
// configuration file (USB and SCSI identity strings and ids, serial number,
// bcdDevice, disk IPS threshold) and the disk preparation choices. The window
// keeps it hidden and uses it as a carrier: a load fills the fields and the
// record, a save writes the fields back into the file. The fields' maximum
// lengths bound what is written back.
#pragma once

#include "app/engine/qconfdata.h"

#include <QString>
#include <QWidget>

class QComboBox;
class QGridLayout;
class QLineEdit;

namespace Ui
{
class QConfSettings;
}

// A write-back of the panel's fields, taken in the GUI thread and done in
// any thread (write_back), with its answer applied in the GUI thread again.
struct ConfWriteBack {
    QConfData fields;         // the record with the fields' texts
    QString binFlashFile;     // the normal image of the last load (page layout)
    bool writeSerial = false; // the field's serial goes into the file
};

struct ConfWriteResult {
    bool written = false;
    QString error;               // when not written
    QConfData conf;              // when written: the record as the file now holds it
    bool serialFromFile = false; // the file kept its serial: the field shows it
};

class QConfSettings : public QWidget
{
    Q_OBJECT
public:
    explicit QConfSettings(QWidget *parent = nullptr);
    ~QConfSettings() override;

    QConfSettings(const QConfSettings &) = delete;
    QConfSettings &operator=(const QConfSettings &) = delete;

    // The disk preparation choices, read and set by the update start and the
    // tool settings.
    QComboBox *partition_comboBox = nullptr;
    QComboBox *format_comboBox = nullptr;
    QLineEdit *volume_name_lineEdit = nullptr;

    // The record of the last load, with the field texts of the last save.
    const QConfData &confData() const { return m_confData; }

    bool serialBarcode() const { return m_serialBarcode; }
    QLineEdit *serialLineEdit() const;
    // In bar-code mode the serial number comes from a scanner, so its field
    // must be where the operator can see it: this moves the serial label and
    // field into `area` (label in column 0, field spanning the rest of
    // `row`) and shows them; with a null area they go back into the panel.
    // The field stays the same object, so everything the panel does with it
    // (clearing after a search, the write-back) holds wherever it sits.
    void placeSerialField(QGridLayout *area, int row);
    // True when the serial field sits in the file area (bar-code mode) and
    // holds no serial: a run that writes the page would write an empty
    // serial number. Placement is the mode's mark, as the window moves the
    // field the moment bar-code mode is switched on or off, before any load.
    bool serialMissing() const;

public slots:
    void qconfFile_cfg_changed(QString cfgFile, QString binFlashFile, bool serial_barCode);
    // Writes the fields back into `cfgFile` as it is now (re-read under the
    // serial lock): the serial only when the operator changed it since the
    // load, or in bar-code mode. True when written, or when there is nothing
    // to write (the last load failed); false with *error set when the lock,
    // the read or the write fails.
    bool qconfFile_cfg_saved(QString cfgFile, QString *error = nullptr);
    void on_clear_serialNum(bool barcodeEnabled);

public:
    // qconfFile_cfg_saved in three parts, so that the file work can leave
    // the GUI thread. takeWriteBack takes the fields into the record and
    // returns what to write; false when there is nothing to write (the last
    // load failed).
    bool takeWriteBack(ConfWriteBack *writeBack);
    // The file work, in any thread: under the serial lock, the file as it
    // is now with the fields put in.
    static ConfWriteResult write_back(const ConfWriteBack &writeBack, const QString &cfgFile);
    // The answer: the record, and the serial field when the file's serial stayed.
    void applyWriteBack(const ConfWriteResult &result);

private:
    Ui::QConfSettings *ui;
    QConfData m_confData;
    bool m_serialBarcode = false;
    QString m_loadedSerial; // the serial field's text after the last load
    QString m_binFlashFile; // the normal image of the last load (page layout)
    bool m_serialInArea = false;
};
