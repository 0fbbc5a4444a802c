/*
 * Registers TFilterData with Qt's type system, only on the first call.
 */
#include "TFilterData.h"

void TFilterData::registerMetaType()
{
    static const int id = qRegisterMetaType<TFilterData>("TFilterData");
    Q_UNUSED(id);
}
