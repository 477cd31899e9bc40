// The one place the value bridge reports to the application's log.
#pragma once

#include <QString>

namespace halvorn {

// One line in the log.
void LogConversion(const QString& message);

}  // namespace halvorn
