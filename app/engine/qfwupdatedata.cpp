#include "app/engine/qfwupdatedata.h"

void register_qfwupdatedata_metatype()
{
    qRegisterMetaType<QFwUpdateData>("QFwUpdateData");
}
