// The module's factory template table: one creatable class.
#include "filter/ZFileWriterFilter.h"
#include "module/ZFileWriterApp.h"

CFactoryTemplate g_Templates[] = {
    {OLESTR("ZFileWriterFilter Filter"), &ZFileWriterFilter::kClassId, CreateFileWriterApp, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
