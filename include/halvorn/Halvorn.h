// Everything an application of Halvorn uses, in one include: the entry and
// the runtime's facade, error records, the value bridge, script and function
// objects, the application object, its bundle and user-interface files, the
// log and assertions. Every name is in namespace halvorn except the entry,
// NodeJSApplicationMain.
#pragma once

#include "halvorn/Assert.h"
#include "halvorn/Conversion.h"
#include "halvorn/Export.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSError.h"
#include "halvorn/NodeJSFunction.h"
#include "halvorn/NodeJSScript.h"
#include "halvorn/NodeJSWatchdog.h"
#include "halvorn/platform/Application.h"
#include "halvorn/platform/Bundle.h"
#include "halvorn/platform/Nib.h"
