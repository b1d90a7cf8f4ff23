// The module's factory template table, handed to the base classes' class
// factory lookup by the module's entry points.
#pragma once

#include <span>

#include "platform/baseclasses.h"

std::span<const CFactoryTemplate> ModuleTemplates();
