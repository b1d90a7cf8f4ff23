// ClipStore: the AVI library. All AVI and ring-buffer file access of the
// filter goes through these free functions and handle classes.
#pragma once

#include "clipstore/AviFile.h"
#include "clipstore/ClipStoreTypes.h"
#include "clipstore/RingBufferFile.h"
