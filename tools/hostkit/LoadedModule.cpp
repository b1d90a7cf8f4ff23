// The module file loaded the way a host application loads it.
#include <cstring>

#include "HostKit.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace HostKit {

namespace {

// An exported symbol's address as a function pointer, without a cast
// between unrelated function and object pointer types.
template <typename Fn, typename Address>
Fn AsFunction(Address address) {
    Fn fn = nullptr;
    // A platform whose function and object pointers differ in size stops here at compile time,
    // instead of copying part of an address.
    static_assert(sizeof(fn) == sizeof(address));
    std::memcpy(&fn, &address, sizeof(fn));
    return fn;
}

}  // namespace

// Failure is left as text in error_. When the file loads but lacks an export, handle_ is kept, so
// the destructor still unloads it.
LoadedModule::LoadedModule(const std::string& path) {
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error_ = "LoadLibraryA(\"" + path + "\") failed with error " + std::to_string(GetLastError());
        return;
    }
    handle_ = module;
    getClassObject_ = AsFunction<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
    canUnloadNow_ = AsFunction<CanUnloadNowFn>(GetProcAddress(module, "DllCanUnloadNow"));
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears its message once it is read and may return null, so it is called a single
        // time and checked.
        const char* why = dlerror();
        error_ = "dlopen(\"" + path + "\") failed: " + (why != nullptr ? why : "unknown error");
        return;
    }
    getClassObject_ = AsFunction<GetClassObjectFn>(dlsym(handle_, "DllGetClassObject"));
    canUnloadNow_ = AsFunction<CanUnloadNowFn>(dlsym(handle_, "DllCanUnloadNow"));
#endif
    // One missing export clears both pointers, so no half-usable pair is left behind.
    if (getClassObject_ == nullptr || canUnloadNow_ == nullptr) {
        error_ = "\"" + path + "\" does not export DllGetClassObject and DllCanUnloadNow";
        getClassObject_ = nullptr;
        canUnloadNow_ = nullptr;
    }
}

LoadedModule::~LoadedModule() {
    // Objects made by CreateRecorder run code inside this module, so they must be released before
    // it is unloaded.
    if (handle_ == nullptr) {
        return;
    }
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

// Gets the class factory from the module, then an instance from the factory. The hr argument may
// be null.
ComPtr<IUnknown> LoadedModule::CreateRecorder(HRESULT* hr) {
    HRESULT result = E_UNEXPECTED;
    ComPtr<IUnknown> recorder;
    if (Loaded()) {
        ComPtr<IClassFactory> factory;
        result = getClassObject_(kClassId, IID_IClassFactory, reinterpret_cast<void**>(factory.Out()));
        if (SUCCEEDED(result) && factory != nullptr) {
            result = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(recorder.Out()));
        } else if (SUCCEEDED(result)) {
            // A success code without a factory becomes E_POINTER, so the caller is not told of
            // success while holding nothing.
            result = E_POINTER;
        }
    }
    if (hr != nullptr) {
        *hr = result;
    }
    return SUCCEEDED(result) ? recorder : ComPtr<IUnknown>();
}

HRESULT LoadedModule::CanUnloadNow() {
    return Loaded() ? canUnloadNow_() : E_UNEXPECTED;
}

}  // namespace HostKit
