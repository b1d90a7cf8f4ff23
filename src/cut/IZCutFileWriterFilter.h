// The host's interface for cutting a recorded AVI between two measurement
// times, declared in the public header the hosts include.
#pragma once

#include "../../include/ZFileWriterFilter.h"
