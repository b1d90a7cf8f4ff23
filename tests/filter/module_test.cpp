// The module's class factory and the COM object's interface table.
#include <gtest/gtest.h>

#include "FilterFixture.h"
#include "module/ModuleTemplates.h"

namespace {

// Drives the module through its class-factory entry points and through the COM object that
// FilterFixture creates. The factory tests cover refusals and the object count that decides about
// unloading; the interface tests follow queries from the host interface, the base filter and the
// inner filter to one shared object. References gained by a query are given back within the test,
// since one kept would hold the object alive and spoil the unload check.
constexpr GUID kOtherClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(ClassFactory, RefusesOtherClassesAndInterfaces) {
    // The pointer starts non-null so that the check below shows the refusal itself clearing it; a
    // null start would prove nothing.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllEntryGetClassObject(ModuleTemplates(), kOtherClass, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    // The class is the right one this time, but what is asked for is a class factory, which has no
    // IBaseFilter to offer.
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(
        DllEntryGetClassObject(ModuleTemplates(), ZFileWriterFilter::kClassId, IID_IBaseFilter, &object),
        E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

TEST(ClassFactory, CreatesObjectsAndCountsThemForUnload) {
    // No object may be alive at the start, or the S_FALSE expected further down could come from an
    // older one.
    ASSERT_EQ(DllEntryCanUnloadNow(), S_OK);
    for (const IID* iid : {&IID_IUnknown, &IID_IClassFactory}) {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(DllEntryGetClassObject(ModuleTemplates(), ZFileWriterFilter::kClassId, *iid,
                                         reinterpret_cast<void**>(&factory)),
                  S_OK);
        ASSERT_NE(factory, nullptr);
        IZFileWriterFilter* host = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IZFileWriterFilter, reinterpret_cast<void**>(&host)),
                  S_OK);
        // The factory goes first, so the S_FALSE that follows is owed to the created object alone.
        factory->Release();
        EXPECT_EQ(DllEntryCanUnloadNow(), S_FALSE) << "an object lives";
        host->Release();
        EXPECT_EQ(DllEntryCanUnloadNow(), S_OK);
    }
}

using InterfaceTable = FilterFixture;

TEST_F(InterfaceTable, EveryInterfaceAnswersWithOneIdentity) {
    IUnknown* identity = nullptr;
    ASSERT_EQ(host_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    for (const IID* iid :
         {&IID_IZFileWriterFilter, &IID_IZFileWriterFilterTest, &IID_IZCutFileWriterFilter, &IID_IBaseFilter,
          &IID_IMediaFilter, &IID_IPersist, &IID_IAMFilterMiscFlags, &IID_IUnknown}) {
        IUnknown* part = nullptr;
        ASSERT_EQ(host_->QueryInterface(*iid, reinterpret_cast<void**>(&part)), S_OK);
        IUnknown* partIdentity = nullptr;
        // COM promises a stable pointer only for IUnknown. The other interface pointers of one
        // object may differ in address, so each part is asked for its IUnknown before comparing.
        ASSERT_EQ(part->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&partIdentity)), S_OK);
        EXPECT_EQ(partIdentity, identity);
        partIdentity->Release();
        part->Release();
    }
    identity->Release();
}

TEST_F(InterfaceTable, FilterInterfacesReachTheOwner) {
    IBaseFilter* baseFilter = nullptr;
    ASSERT_EQ(host_->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&baseFilter)), S_OK);
    IZFileWriterFilter* again = nullptr;
    ASSERT_EQ(baseFilter->QueryInterface(IID_IZFileWriterFilter, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, host_);
    again->Release();

    CLSID classId = {};
    ASSERT_EQ(baseFilter->GetClassID(&classId), S_OK);
    EXPECT_TRUE(IsEqualGUID(classId, ZFileWriterFilter::kClassId));
    // Starts with a state other than the expected one, so a GetState that returns S_OK without
    // writing is noticed.
    FILTER_STATE state = State_Running;
    EXPECT_EQ(baseFilter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    baseFilter->Release();
}

// A graph manager waits for EC_COMPLETE only from filters that say they render.
TEST_F(InterfaceTable, FilterSaysItIsARendererFromEitherSide) {
    IBaseFilter* baseFilter = nullptr;
    ASSERT_EQ(host_->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&baseFilter)), S_OK);
    IAMFilterMiscFlags* fromObject = nullptr;
    IAMFilterMiscFlags* fromFilter = nullptr;
    ASSERT_EQ(host_->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&fromObject)), S_OK);
    ASSERT_EQ(baseFilter->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&fromFilter)),
              S_OK);
    EXPECT_EQ(fromObject, fromFilter);
    EXPECT_EQ(fromObject->GetMiscFlags(), static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_RENDERER));
    // This query goes to the filter's own table instead of the owner's, and must still end at the
    // same interface pointer.
    IAMFilterMiscFlags* inner = nullptr;
    EXPECT_EQ(filter_->NonDelegatingQueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&inner)),
              S_OK);
    EXPECT_EQ(inner, fromObject);
    inner->Release();
    fromFilter->Release();
    fromObject->Release();
    baseFilter->Release();
}

TEST_F(InterfaceTable, OnlyTheDirectShowFilterInterfacesAreForwarded) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(host_->QueryInterface(IID_IAMovieSetup, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(app_->NonDelegatingQueryInterface(IID_IZFileWriterFilter, nullptr), E_POINTER);
}

TEST_F(InterfaceTable, OnePinNamedInput) {
    EXPECT_EQ(filter_->GetPinCount(), 1);
    ASSERT_NE(filter_->GetPin(0), nullptr);
    // Valid indexes run from 0 to GetPinCount() - 1, here just 0; 1 and -1 are the nearest values
    // outside on each side.
    EXPECT_EQ(filter_->GetPin(1), nullptr);
    EXPECT_EQ(filter_->GetPin(-1), nullptr);
    EXPECT_EQ(filter_->GetSetupData(), nullptr);

    PIN_INFO info = {};
    ASSERT_EQ(filter_->GetPin(0)->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::basic_string<WCHAR>(info.achName), OLESTR("Input"));
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    // QueryPinInfo hands out the owning filter with a reference added, which the caller has to
    // release.
    if (info.pFilter != nullptr) {
        info.pFilter->Release();
    }
}

}  // namespace
