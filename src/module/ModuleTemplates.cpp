// The module's factory template table: one creatable class.
#include "module/ModuleTemplates.h"

#include "filter/ZFileWriterFilter.h"
#include "module/ZFileWriterApp.h"

namespace {

const CFactoryTemplate kTemplates[] = {
    {OLESTR("ZFileWriterFilter Filter"), &ZFileWriterFilter::kClassId, CreateFileWriterApp, nullptr, nullptr},
};

}  // namespace

std::span<const CFactoryTemplate> ModuleTemplates() {
    return kTemplates;
}
