#include "store/resultrecord.h"

bool ResultRecord::operator==(const ResultRecord &o) const
{
    return runId == o.runId && station == o.station && backend == o.backend && startedAt == o.startedAt &&
           endedAt == o.endedAt && icUuid == o.icUuid && trackId == o.trackId && usbPort == o.usbPort &&
           label == o.label && product == o.product && serial == o.serial &&
           firmwareBefore == o.firmwareBefore && firmwareAfter == o.firmwareAfter && images == o.images &&
           stepsSelected == o.stepsSelected && stepsDone == o.stepsDone && pass == o.pass &&
           failure == o.failure && csvFile == o.csvFile;
}

QString hex_id(std::uint32_t value, std::uint32_t unknown)
{
    if (value == unknown)
        return QString();
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}
