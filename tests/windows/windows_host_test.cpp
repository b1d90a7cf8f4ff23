// A Windows host in miniature: loads the module with LoadLibraryA, takes
// DllGetClassObject with GetProcAddress, creates the filter through its class
// factory and drives it through IZFileWriterFilter with BSTRs from oleaut32,
// all with the system's COM and DirectShow declarations. Nothing of the
// module is linked in; only its published interface header is shared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <windows.h>

#include <oleauto.h>
#include <strmif.h>
#include <winver.h>

#include "host_interface/IZFileWriterFilter.h"
#include "model/Version.h"

namespace {

// {19369725-3BC6-4AA4-9E14-603CAEBA5F0D}
constexpr CLSID kClassId = {0x19369725, 0x3BC6, 0x4AA4, {0x9E, 0x14, 0x60, 0x3C, 0xAE, 0xBA, 0x5F, 0x0D}};

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

// GetProcAddress returns a generic function pointer; the export's type is
// known from its name.
template <class Function>
Function Export(HMODULE module, const char* name) {
    // A missing export stays null through both casts, so callers can compare the result with
    // nullptr.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// An unset ZFW_MODULE gives an empty string, so the failure shows up at the load check in SetUp
// and not here.
std::string ModulePath() {
    const char* path = std::getenv("ZFW_MODULE");
    return path != nullptr ? path : "";
}

// Holds one COM reference.
template <class T>
class Ref {
public:
    Ref() = default;
    ~Ref() { Reset(); }
    // A copy would hold the same pointer without an AddRef, and the two destructors would release
    // one reference twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    // Releases what is held before handing out the address, so reusing a Ref as an out parameter
    // leaks nothing. The callee must store a reference that the caller owns, because Reset later
    // releases it.
    void** Put() {
        Reset();
        return reinterpret_cast<void**>(&p_);
    }
    void Reset() {
        if (p_ != nullptr) {
            p_->Release();
            p_ = nullptr;
        }
    }

private:
    T* p_ = nullptr;
};

// A BSTR owned for one call's duration.
class Bstr {
public:
    // SysAllocString copies the text into a length-prefixed block that has to go back through
    // SysFreeString. It returns null when memory runs out, and SysFreeString accepts null.
    explicit Bstr(const wchar_t* text) : text_(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return text_; }

private:
    BSTR text_;
};

// Loads the module once for the suite and keeps its two entry points in statics that the tests
// share. References are held in Ref locals of the test body, which are destroyed before TearDown
// asks DllCanUnloadNow, so a reference left over in a test shows up as a failure of that same
// test.
class WindowsHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        module_ = LoadLibraryA(ModulePath().c_str());
        if (module_ != nullptr) {
            getClassObject_ = Export<GetClassObjectFunction>(module_, "DllGetClassObject");
            canUnloadNow_ = Export<CanUnloadNowFunction>(module_, "DllCanUnloadNow");
        }
    }

    void SetUp() override {
        ASSERT_NE(module_, nullptr) << "LoadLibraryA(" << ModulePath() << ") failed: " << GetLastError();
        ASSERT_NE(getClassObject_, nullptr);
        ASSERT_NE(canUnloadNow_, nullptr);
    }

    // Every test releases all it took.
    void TearDown() override { EXPECT_EQ(canUnloadNow_(), S_OK); }

    // A new filter object, as the host holds it.
    static void Create(Ref<IUnknown>& object) {
        Ref<IClassFactory> factory;
        // The factory reference ends with this function, while the new object lives on in the
        // caller's Ref. The result travels through a parameter because the ASSERT macros need a
        // function returning void.
        ASSERT_EQ(getClassObject_(kClassId, IID_IClassFactory, factory.Put()), S_OK);
        ASSERT_NE(factory.get(), nullptr);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.Put()), S_OK);
        ASSERT_NE(object.get(), nullptr);
    }

    static HMODULE module_;
    static GetClassObjectFunction getClassObject_;
    static CanUnloadNowFunction canUnloadNow_;
};

HMODULE WindowsHost::module_ = nullptr;
GetClassObjectFunction WindowsHost::getClassObject_ = nullptr;
CanUnloadNowFunction WindowsHost::canUnloadNow_ = nullptr;

TEST_F(WindowsHost, ModuleOffersNoRegistrationEntries) {
    EXPECT_EQ(GetProcAddress(module_, "DllRegisterServer"), nullptr);
    EXPECT_EQ(GetProcAddress(module_, "DllUnregisterServer"), nullptr);
}

TEST_F(WindowsHost, VersionResourceCarriesTheWriterVersion) {
    const std::string path = ModulePath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    // The string serves as a byte buffer. VerQueryValueA returns a pointer into it, so the block
    // must stay alive and unchanged while fixed is read.
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), ZFW_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), ZFW_VERSION_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), ZFW_VERSION_PATCH);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), ZFW_VERSION_BUILD);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(WindowsHost, FactoryRefusesOtherClasses) {
    Ref<IClassFactory> factory;
    // IID_IUnknown merely serves as a GUID that differs from kClassId. The out pointer must stay
    // null on refusal, or Ref would release something it was never given.
    EXPECT_EQ(getClassObject_(IID_IUnknown, IID_IClassFactory, factory.Put()), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory.get(), nullptr);
}

TEST_F(WindowsHost, ObjectIsADirectShowFilterWithOneInputPin) {
    Ref<IUnknown> object;
    Create(object);
    Ref<IBaseFilter> filter;
    ASSERT_EQ(object->QueryInterface(IID_IBaseFilter, filter.Put()), S_OK);
    CLSID classId{};
    EXPECT_EQ(filter->GetClassID(&classId), S_OK);
    EXPECT_TRUE(IsEqualCLSID(classId, kClassId));
    // Starts at a value other than the expected one, so a GetState that succeeds without writing
    // is noticed.
    FILTER_STATE state = State_Running;
    EXPECT_EQ(filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);

    Ref<IPin> pin;
    ASSERT_EQ(filter->FindPin(L"Input", reinterpret_cast<IPin**>(pin.Put())), S_OK);
    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), L"Input");
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    // QueryPinInfo hands over a counted reference to the filter. Without this Release the object
    // would outlive the test and TearDown would fail.
    if (info.pFilter != nullptr) {
        info.pFilter->Release();
    }
    Ref<IMemInputPin> input;
    EXPECT_EQ(pin->QueryInterface(IID_IMemInputPin, input.Put()), S_OK);
}

HRESULT OnNotify(int32_t, HRESULT, BSTR, void*) {
    return S_OK;
}

TEST_F(WindowsHost, HostInterfaceTakesSettingsCallbacksAndBstrPaths) {
    Ref<IUnknown> object;
    Create(object);
    Ref<IZFileWriterFilter> writer;
    ASSERT_EQ(object->QueryInterface(IID_IZFileWriterFilter, writer.Put()), S_OK);
    EXPECT_EQ(writer->SetRingBufferDuration(10'000'000'000LL), S_OK);
    EXPECT_EQ(writer->SetRecordMode(0, 0, 0), S_OK);
    EXPECT_EQ(writer->SetNotifyCallback(&OnNotify, nullptr), S_OK);
    // S_FALSE is a success code too, so the exact value is compared; SUCCEEDED could not tell it
    // from S_OK.
    EXPECT_EQ(writer->IsSaving(), S_FALSE);
    float rate = -1;
    EXPECT_EQ(writer->GetFrameRate(&rate), S_OK);
    EXPECT_EQ(rate, 0.0f);

    const std::string tmp = std::getenv("ZFW_TEST_TMP") != nullptr ? std::getenv("ZFW_TEST_TMP") : ".";
    CreateDirectoryA(tmp.c_str(), nullptr);
    const std::wstring path = std::wstring(tmp.begin(), tmp.end()) + L"\\windows_host.avi";
    Bstr bstr(path.c_str());
    ASSERT_NE(bstr.get(), nullptr);
    EXPECT_EQ(SysStringLen(bstr.get()), path.size());
    const HRESULT started = writer->StartRecording(bstr.get());
    // A build that does not implement recording may answer E_NOTIMPL; other failure codes fail the
    // test and are printed in hex.
    EXPECT_TRUE(SUCCEEDED(started) || started == E_NOTIMPL) << std::hex << started;
}

}  // namespace
