// The lookups behind the module's DllGetClassObject and DllCanUnloadNow.
#include <new>

#include "platform/baseclasses.h"

// Answers the module's two questions to COM. A class request walks the template table in order and
// wraps the first matching entry in a factory, which keeps a pointer to the entry, so the table
// must outlive it. Unloading is allowed only without server locks and active objects.
HRESULT DllEntryGetClassObject(std::span<const CFactoryTemplate> templates, REFCLSID rClsID, REFIID riid,
                               void** pv) {
    CheckPointer(pv, E_POINTER);
    *pv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    for (const CFactoryTemplate& entry : templates) {
        if (entry.IsClassID(rClsID)) {
            auto* factory = new (std::nothrow) CClassFactory(&entry);
            if (factory == nullptr) {
                return E_OUTOFMEMORY;
            }
            factory->AddRef();
            *pv = static_cast<IClassFactory*>(factory);
            return S_OK;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllEntryCanUnloadNow() {
    // A factory still held is an object of the module too.
    if (CClassFactory::IsLocked() || CBaseObject::ObjectsActive() != 0) {
        return S_FALSE;
    }
    return S_OK;
}
