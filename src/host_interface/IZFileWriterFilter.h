// The host's interface to the filter: settings, callbacks, recording
// control, triggers and saves. Hosts include the public header; the module is
// built from the same declarations, so the two cannot drift apart.
#pragma once

#include "../../include/ZFileWriterFilter.h"
