#include "bridge/ConversionLog.h"

#include "halvorn/Log.h"

namespace halvorn {

void LogConversion(const QString& message) { Log("%s", message.toUtf8().constData()); }

}  // namespace halvorn
