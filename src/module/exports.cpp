// The module's only two exports. Registration is the host's business: the
// module carries no registration data and exports no registration functions.
#include "model/Version.h"
#include "module/ModuleTemplates.h"
#include "platform/baseclasses.h"

#define ZFW_EXPORT extern "C" __attribute__((visibility("default")))

ZFW_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** object) {
    return DllEntryGetClassObject(ModuleTemplates(), classId, iid, object);
}

ZFW_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    return DllEntryCanUnloadNow();
}

// The version as plain text in the image, so that a tool can tell which module
// file it loads on every build (the Windows build also has its version resource).
[[gnu::used]] static const char kVersionText[] = "ZFileWriterFilter.ax version " ZFW_VERSION_TEXT;
