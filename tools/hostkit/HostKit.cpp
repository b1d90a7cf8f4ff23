#include "HostKit.h"
