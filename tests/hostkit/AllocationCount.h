// Counts every operator new of the binary it is linked into.
#pragma once

// Allocations through any form of operator new since the program started.
long AllocationCount();
