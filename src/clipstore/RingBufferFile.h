// Ring-buffer files (CRBAVIFile) and virtual indexes (CRBAVIFileVirtual).
#pragma once

#include "clipstore/ClipStoreTypes.h"

namespace ClipStore {}  // namespace ClipStore
