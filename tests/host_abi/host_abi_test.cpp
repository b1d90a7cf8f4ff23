// A host of our own: loads the module named by ZFW_MODULE through its two
// exports and drives the filter through raw vtable slots only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "hostabi/raw_abi.h"

namespace {

using namespace zfw::hostabi;

// Keeps the reason for a failed load next to the module, so that each test can print it and not
// just the one that triggered the load.
struct LoadedModule {
    Module module;
    std::string error;
};

// Loaded once and kept for the whole process: objects of one test must never
// see a module that another test unloaded.
LoadedModule& Shared() {
    // The lambda runs once, on the first call. The object is never deleted, so no destructor can
    // unload the module at process exit while something still refers to it.
    static LoadedModule* loaded = [] {
        auto* m = new LoadedModule;
        const char* path = std::getenv("ZFW_MODULE");
        // An unset and an empty variable count as the same mistake, so Load is not called with an
        // empty path.
        if (path == nullptr || *path == 0) {
            m->error = "ZFW_MODULE is not set";
        } else if (!m->module.Load(path, m->error)) {
            m->error = std::string(path) + ": " + m->error;
        }
        // Returned after a failure too. Callers have to ask module.loaded() before they use it.
        return m;
    }();
    return *loaded;
}

// Falls back to /tmp when ZFW_TEST_TMP is unset. An existing directory is accepted, and files from
// earlier runs stay in it.
std::filesystem::path ScratchDir() {
    const char* root = std::getenv("ZFW_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : "/tmp") / "host_abi";
    std::filesystem::create_directories(dir);
    return dir;
}

// Only builds the name and makes sure the directory exists; the file itself is not created.
std::u16string ScratchPath(const char* name) {
    return ToU16((ScratchDir() / name).string());
}

// Returns the identity of the object behind an interface pointer.
void* IdentityOf(const UnknownView& from) {
    // COM guarantees one stable pointer per object only for IUnknown, so this is what identities
    // are compared by. The reference is released on return: compare the result, but don't call
    // through it.
    Ref<UnknownView> identity;
    EXPECT_EQ(Query(from, kIID_IUnknown, identity), kOk);
    return identity.get();
}

// A recognisable non-null value, to see that failures clear out-pointers.
void* Poison() {
    // A static has a fixed address that is never null, so a call that leaves its out-pointer
    // untouched is told apart from one that clears it.
    static int marker;
    return &marker;
}

// Tests keep their references in local Ref variables, which are gone when the test body ends and
// before TearDown asks the module. A Ref kept as a fixture member would still be alive then and
// make that check fail.
class HostAbi : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use the module
    // without asking again.
    void SetUp() override { ASSERT_TRUE(Shared().module.loaded()) << Shared().error; }

    // Every test releases all it took, so afterwards the module must be free.
    void TearDown() override {
        // TearDown also runs after SetUp has failed, when there may be no module to call.
        if (Shared().module.loaded()) {
            EXPECT_EQ(TheModule().CanUnloadNow(), kOk) << "a reference or server lock outlived the test";
        }
    }

    static const Module& TheModule() { return Shared().module; }

    // On failure the returned Ref is empty and the failure is recorded as non-fatal, because
    // ASSERT macros cannot be used in a function that returns a value. Callers therefore assert on
    // the result.
    static Ref<ClassFactory> Factory() {
        Ref<ClassFactory> factory;
        EXPECT_EQ(TheModule().GetClassObject(kCLSID_ZFileWriterFilter, kIID_IClassFactory, factory.Put()),
                  kOk);
        return factory;
    }

    // The factory reference ends with this function, so afterwards only the returned object keeps
    // the module in use. The unload test relies on that.
    static Ref<UnknownView> NewFilter() {
        Ref<UnknownView> object;
        Ref<ClassFactory> factory = Factory();
        if (factory) {
            EXPECT_EQ(factory->CreateInstance(nullptr, kIID_IUnknown, object.Put()), kOk);
        }
        return object;
    }

    // Nothing ties View to iid: the caller chooses a view whose slots fit the interface asked for.
    // An empty Ref comes back after a failed query.
    template <class View>
    static Ref<View> Get(const UnknownView& from, const Guid& iid) {
        Ref<View> out;
        EXPECT_EQ(Query(from, iid, out), kOk) << ToString(iid);
        return out;
    }

    // Takes the first pin the enumerator yields. That there is no second one is checked by
    // ExactlyOneInputPinNamedInput, not here.
    static Ref<Pin> OnlyPin(const BaseFilter& filter) {
        Ref<EnumPins> pins;
        Ref<Pin> pin;
        EXPECT_EQ(filter.EnumPins(pins.Put()), kOk);
        if (pins) {
            ULong fetched = 0;
            EXPECT_EQ(pins->Next(1, pin.Put(), &fetched), kOk);
            EXPECT_EQ(fetched, 1u);
        }
        return pin;
    }
};

struct NamedIid {
    const char* name;
    Guid iid;
};

// Drives the identity and count test. An interface added to the object is covered there only once
// it has a row here.
const NamedIid kObjectInterfaces[] = {
    {"IZFileWriterFilter", kIID_IZFileWriterFilter},
    {"IZFileWriterFilterTest", kIID_IZFileWriterFilterTest},
    {"IZCutFileWriterFilter", kIID_IZCutFileWriterFilter},
    {"IBaseFilter", kIID_IBaseFilter},
    {"IMediaFilter", kIID_IMediaFilter},
    {"IPersist", kIID_IPersist},
    {"IAMFilterMiscFlags", kIID_IAMFilterMiscFlags},
    {"IUnknown", kIID_IUnknown},
};

// --- Module entry --------------------------------------------------------

TEST_F(HostAbi, ClassObjectForTheClassIdUnderBothFactoryInterfaces) {
    // A factory obtained as plain IUnknown must still lead to IClassFactory, which the query
    // inside the loop checks.
    for (const Guid& iid : {kIID_IUnknown, kIID_IClassFactory}) {
        SCOPED_TRACE(ToString(iid));
        Ref<UnknownView> object;
        ASSERT_EQ(TheModule().GetClassObject(kCLSID_ZFileWriterFilter, iid, object.Put()), kOk);
        ASSERT_TRUE(object);
        Ref<ClassFactory> factory;
        EXPECT_EQ(Query(object.view(), kIID_IClassFactory, factory), kOk);
        EXPECT_TRUE(factory);
    }
}

TEST_F(HostAbi, ClassObjectRefusesOtherClassIds) {
    Guid nearMiss = kCLSID_ZFileWriterFilter;
    // Flips the lowest bit of the last byte, so a comparison that stopped before the end of the id
    // would wrongly accept it.
    nearMiss.data4[7] ^= 1;
    // The list also holds valid interface ids, which must not be taken for class ids.
    for (const Guid& clsid : {nearMiss, kGUID_NULL, kIID_IZFileWriterFilter, kIID_IBaseFilter}) {
        SCOPED_TRACE(ToString(clsid));
        void* out = Poison();
        EXPECT_EQ(TheModule().GetClassObject(clsid, kIID_IClassFactory, &out), kClassNotAvailable);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(HostAbi, ClassObjectRefusesOtherInterfaceIds) {
    // The class is known here and only the interface is wrong, so the code differs from the one
    // for a foreign class id. The out-pointer is cleared in both cases.
    for (const Guid& iid : {kIID_IBaseFilter, kIID_IZFileWriterFilter, kIID_IPersist, kGUID_NULL}) {
        SCOPED_TRACE(ToString(iid));
        void* out = Poison();
        EXPECT_EQ(TheModule().GetClassObject(kCLSID_ZFileWriterFilter, iid, &out), kNoInterface);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(HostAbi, ClassObjectWithoutOutPointerIsRefused) {
    EXPECT_EQ(TheModule().GetClassObject(kCLSID_ZFileWriterFilter, kIID_IClassFactory, nullptr), kPointer);
}

// An outer object of our own, to see which calls an aggregated object
// delegates to its owner.
struct FakeOuter final : HostInterfaceBase {
    // The three counters only go up, so a sum of zero means that none of the methods was called.
    int queries = 0;
    int addRefs = 0;
    int releases = 0;

    // Refuses whatever it is asked. When an aggregated interface says no to something the object
    // does offer, the answer must have come from here.
    HostHResult ZFW_STDCALL QueryInterface(const HostIid&, void** out) override {
        ++queries;
        *out = nullptr;
        return kNoInterface;
    }
    HostULong ZFW_STDCALL AddRef() override { return static_cast<HostULong>(++addRefs); }
    // Counts calls instead of remaining references and never deletes, since the tests keep this
    // object on the stack. The value returned is therefore not a real reference count.
    HostULong ZFW_STDCALL Release() override { return static_cast<HostULong>(++releases); }

    // Converts to the interface base before the type is lost in void*, because the module calls
    // through that pointer as an interface.
    void* AsOuter() { return static_cast<HostInterfaceBase*>(this); }
};

TEST_F(HostAbi, FactoryCreatesTheObject) {
    Ref<ClassFactory> factory = Factory();
    ASSERT_TRUE(factory);

    Ref<UnknownView> byUnknown;
    EXPECT_EQ(factory->CreateInstance(nullptr, kIID_IUnknown, byUnknown.Put()), kOk);
    EXPECT_TRUE(byUnknown);

    Ref<FileWriter> byFileWriter;
    EXPECT_EQ(factory->CreateInstance(nullptr, kIID_IZFileWriterFilter, byFileWriter.Put()), kOk);
    ASSERT_TRUE(byFileWriter);
    // Pointers to different interfaces of one object may differ, so the identity is compared. Both
    // objects are alive at this point, so the address of one cannot have been reused for the
    // other.
    EXPECT_NE(IdentityOf(byFileWriter.view()), byUnknown.get()) << "each CreateInstance makes a new object";

    void* out = Poison();
    EXPECT_EQ(factory->CreateInstance(nullptr, kIID_IAMovieSetup, &out), kNoInterface);
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(factory->CreateInstance(nullptr, kIID_IUnknown, nullptr), kPointer);
}

TEST_F(HostAbi, AggregationIsRefusedForAnInterfaceOtherThanIUnknown) {
    Ref<ClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    FakeOuter outer;
    void* out = Poison();
    // An aggregating caller may ask only for IUnknown, because it needs the inner object's own one
    // to control its lifetime. The test accepts any failure code.
    const HResult hr = factory->CreateInstance(outer.AsOuter(), kIID_IZFileWriterFilter, &out);
    EXPECT_FALSE(Succeeded(hr)) << HResultText(hr);
    EXPECT_EQ(out, nullptr);
    // A refused creation must leave the outer alone, with neither a query nor a stray reference.
    EXPECT_EQ(outer.queries + outer.addRefs + outer.releases, 0);
}

TEST_F(HostAbi, AggregatedObjectDelegatesToItsOuter) {
    Ref<ClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    // Declared before inner and so destroyed after it: the outer still exists while the inner
    // object is released.
    FakeOuter outer;
    Ref<UnknownView> inner;
    ASSERT_EQ(factory->CreateInstance(outer.AsOuter(), kIID_IUnknown, inner.Put()), kOk);
    ASSERT_TRUE(inner);

    // The inner IUnknown answers for the object; the interfaces it hands out
    // count and query through the outer.
    void* raw = nullptr;
    // Held as a raw pointer because this reference is counted by the outer and has to be given
    // back at an exact point below, where the counter is read.
    ASSERT_EQ(inner->QueryInterface(kIID_IZFileWriterFilter, &raw), kOk);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(outer.addRefs, 1);
    const FileWriter writer(raw);
    // An ordinary method is answered by the object itself; only the three IUnknown methods go to
    // the outer.
    EXPECT_EQ(writer.IsSaving(), kFalse);
    void* other = Poison();
    // The object does offer IBaseFilter, as the interface table shows, so this refusal can only be
    // FakeOuter's.
    EXPECT_EQ(writer.QueryInterface(kIID_IBaseFilter, &other), kNoInterface) << "the outer's answer";
    EXPECT_EQ(outer.queries, 1);
    // Gives back by hand the reference that QueryInterface handed out. It must reach the outer's
    // counter, not the inner object's.
    writer.Release();
    EXPECT_EQ(outer.releases, 1);
}

// --- The object's interfaces ----------------------------------------------

TEST_F(HostAbi, EveryInterfaceAnswersWithOneIdentityAndOneCount) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    EXPECT_EQ(IdentityOf(object.view()), object.get());

    for (const NamedIid& entry : kObjectInterfaces) {
        SCOPED_TRACE(entry.name);
        Ref<UnknownView> itf;
        ASSERT_EQ(Query(object.view(), entry.iid, itf), kOk);
        ASSERT_TRUE(itf);
        EXPECT_EQ(IdentityOf(itf.view()), object.get());

        // The interface's AddRef and Release move the object's own count.
        const ULong held = object->AddRef() - 1;
        // Takes back the probing reference. If two are held, for example, AddRef above returned 3
        // and held is 2; the next two lines then expect 3 from the interface and 2 from the
        // object.
        object->Release();
        EXPECT_EQ(itf->AddRef(), held + 1);
        // Releasing through the object what was added through the interface works only if both
        // share one counter.
        EXPECT_EQ(object->Release(), held);
    }
}

TEST_F(HostAbi, InterfacesNotOfferedAreRefused) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<UnknownView> filter = Get<UnknownView>(object.view(), kIID_IBaseFilter);
    ASSERT_TRUE(filter);

    // The same questions go through two interfaces of the object, since the answer must not depend
    // on which one is asked.
    for (const UnknownView* from : {&object.view(), &filter.view()}) {
        // The pin interfaces are in the list because they belong to the pin object and must not be
        // reachable from the filter.
        for (const Guid& iid : {kIID_IAMovieSetup, kIID_IPin, kIID_IMemInputPin, kIID_IClassFactory}) {
            SCOPED_TRACE(ToString(iid));
            void* out = Poison();
            EXPECT_EQ(from->QueryInterface(iid, &out), kNoInterface);
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(from->QueryInterface(kIID_IZFileWriterFilter, nullptr), kPointer);
    }
}

TEST_F(HostAbi, HostInterfaceIsReachedThroughTheBaseFilter) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<BaseFilter> filter = Get<BaseFilter>(object.view(), kIID_IBaseFilter);
    ASSERT_TRUE(filter);

    Ref<FileWriter> writer = Get<FileWriter>(filter.view(), kIID_IZFileWriterFilter);
    ASSERT_TRUE(writer);
    EXPECT_EQ(IdentityOf(writer.view()), IdentityOf(filter.view()));

    Ref<BaseFilter> back = Get<BaseFilter>(writer.view(), kIID_IBaseFilter);
    // Stricter than COM demands, which promises a stable pointer only for IUnknown: the way back
    // must give the very same IBaseFilter pointer.
    EXPECT_EQ(back.get(), filter.get());
    int32_t level = -1;
    EXPECT_EQ(writer->GetDropLevel(&level), kOk);
}

// --- IZFileWriterFilter settings --------------------------------------------

HResult HostCallbackResult() {
    // The callback stubs below all take their result from here, so it can be changed for them in
    // one place.
    return kOk;
}
HResult OnSampleTime(int64_t*, double*, void*, int32_t) {
    return HostCallbackResult();
}
HResult OnMeasureTime(int64_t, void*, int64_t*, bool) {
    return HostCallbackResult();
}
HResult OnFrameCounter(void*, int32_t*, int32_t*) {
    return HostCallbackResult();
}
HResult OnProgress(uint32_t*, uint32_t*, void*) {
    return HostCallbackResult();
}
HResult OnNotify(int32_t, HResult, Bstr, void*) {
    return HostCallbackResult();
}
HResult OnSaveDone(bool, double, void*, bool, bool) {
    return HostCallbackResult();
}
HResult OnDuration(double*, void*) {
    return HostCallbackResult();
}

struct WriterCall {
    const char* name;
    std::function<HResult(const FileWriter&)> call;
};

TEST_F(HostAbi, SettersAcceptWhileNoSaveRuns) {
    // Static locals can be used in lambdas without a capture, and they outlive the filter that is
    // given their addresses.
    static int context;
    static void* saveEvent = nullptr;
    // Some rows pass a flag of 2 or a limit of -1. The setters accept these too: such values
    // change what is enabled, not the result code.
    const WriterCall setters[] = {
        {"SetRingBufferDuration(10 s)",
         [](const FileWriter& w) { return w.SetRingBufferDuration(10'000'000'000); }},
        {"SetRingBufferDuration(unlimited)", [](const FileWriter& w) { return w.SetRingBufferDuration(-1); }},
        {"SetSaveEvent", [](const FileWriter& w) { return w.SetSaveEvent(&saveEvent); }},
        {"SetSaveEvent(null)", [](const FileWriter& w) { return w.SetSaveEvent(nullptr); }},
        {"SetRecordMode(0, 1, 0)", [](const FileWriter& w) { return w.SetRecordMode(0, 1, 0); }},
        {"SetRecordMode(1, 2, 0)", [](const FileWriter& w) { return w.SetRecordMode(1, 2, 0); }},
        {"SetRecordMode(2, 1, 1)", [](const FileWriter& w) { return w.SetRecordMode(2, 1, 1); }},
        {"SetSizeLimit(1, 1, 1024)", [](const FileWriter& w) { return w.SetSizeLimit(1, 1, 1024); }},
        {"SetSizeLimit(0, 1, -1)", [](const FileWriter& w) { return w.SetSizeLimit(0, 1, -1); }},
        {"SetSampleTimeCallback",
         [](const FileWriter& w) { return w.SetSampleTimeCallback(&OnSampleTime, &context, 1); }},
        {"SetMeasureTimeCallback",
         [](const FileWriter& w) { return w.SetMeasureTimeCallback(&OnMeasureTime, &context); }},
        {"SetFrameCounterCallback",
         [](const FileWriter& w) { return w.SetFrameCounterCallback(&OnFrameCounter, &context); }},
        {"SetProgressCallback",
         [](const FileWriter& w) { return w.SetProgressCallback(&OnProgress, &context); }},
        {"SetNotifyCallback", [](const FileWriter& w) { return w.SetNotifyCallback(&OnNotify, &context); }},
        {"SetSaveDoneCallback",
         [](const FileWriter& w) { return w.SetSaveDoneCallback(&OnSaveDone, &context); }},
        {"SetDurationCallback",
         [](const FileWriter& w) { return w.SetDurationCallback(&OnDuration, &context); }},
        {"SetNotifyCallback(null)",
         [](const FileWriter& w) { return w.SetNotifyCallback(nullptr, nullptr); }},
    };

    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<FileWriter> writer = Get<FileWriter>(object.view(), kIID_IZFileWriterFilter);
    ASSERT_TRUE(writer);
    // The rows share one writer, so each setter is also tried on top of the settings made by the
    // rows before it.
    for (const WriterCall& setter : setters) {
        SCOPED_TRACE(setter.name);
        EXPECT_EQ(setter.call(writer.view()), kOk);
    }
    EXPECT_EQ(writer->IsSaving(), kFalse);
}

TEST_F(HostAbi, ReadOutsAreZeroBeforeAnyVideo) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<FileWriter> writer = Get<FileWriter>(object.view(), kIID_IZFileWriterFilter);
    ASSERT_TRUE(writer);

    // The variables start at -1 so that a read-out which succeeds without writing is noticed.
    float rate = -1.0f;
    int32_t inserted = -1;
    int32_t level = -1;
    EXPECT_EQ(writer->GetFrameRate(&rate), kOk);
    EXPECT_EQ(rate, 0.0f);
    EXPECT_EQ(writer->GetInsertedFrameCount(&inserted), kOk);
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(writer->GetDropLevel(&level), kOk);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(writer->IsSaving(), kFalse);
}

// --- The DirectShow filter --------------------------------------------------

TEST_F(HostAbi, ClassIdAndStoppedStateThroughEachFilterInterface) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    // IPersist, IMediaFilter and IBaseFilter share their first slots.
    for (const Guid& iid : {kIID_IPersist, kIID_IMediaFilter, kIID_IBaseFilter}) {
        SCOPED_TRACE(ToString(iid));
        // The BaseFilter view is laid over all three interfaces. That holds only for the slots an
        // interface really has.
        Ref<BaseFilter> filter = Get<BaseFilter>(object.view(), iid);
        ASSERT_TRUE(filter);
        Guid clsid = kGUID_NULL;
        EXPECT_EQ(filter->GetClassID(&clsid), kOk);
        EXPECT_EQ(clsid, kCLSID_ZFileWriterFilter) << ToString(clsid);
        // IPersist ends with GetClassID, so calling GetState through it would run past its table.
        if (!(iid == kIID_IPersist)) {
            int32_t state = -1;
            // The timeout of 0 asks for the state without waiting for a transition to finish.
            EXPECT_EQ(filter->GetState(0, &state), kOk);
            EXPECT_EQ(state, kStateStopped);
        }
    }
}

// A graph manager counts the renderers whose EC_COMPLETE it waits for by
// this flag, asked through the filter interface it holds.
TEST_F(HostAbi, FilterSaysItIsARendererThroughEveryInterface) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<UnknownView> filter = Get<UnknownView>(object.view(), kIID_IBaseFilter);
    ASSERT_TRUE(filter);
    for (const UnknownView* from : {&object.view(), &filter.view()}) {
        Ref<FilterMiscFlags> flags = Get<FilterMiscFlags>(*from, kIID_IAMFilterMiscFlags);
        ASSERT_TRUE(flags);
        // This method returns the flags themselves and no result code. The comparison is exact, so
        // an additional flag would fail it as well.
        EXPECT_EQ(flags->GetMiscFlags(), kFilterMiscFlagIsRenderer);
        EXPECT_EQ(IdentityOf(flags.view()), object.get());
    }
}

TEST_F(HostAbi, ExactlyOneInputPinNamedInput) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<BaseFilter> filter = Get<BaseFilter>(object.view(), kIID_IBaseFilter);
    ASSERT_TRUE(filter);

    Ref<EnumPins> pins;
    ASSERT_EQ(filter->EnumPins(pins.Put()), kOk);
    ASSERT_TRUE(pins);
    Ref<Pin> pin;
    ULong fetched = 0;
    // Next answers kOk only when it delivers as many pins as were asked for.
    ASSERT_EQ(pins->Next(1, pin.Put(), &fetched), kOk);
    ASSERT_EQ(fetched, 1u);
    ASSERT_TRUE(pin);
    {
        void* more = Poison();
        // At the end the answer is kFalse, a success code, so a caller has to look at the fetched
        // count to know what it got.
        EXPECT_EQ(pins->Next(1, &more, &fetched), kFalse);
        EXPECT_EQ(fetched, 0u);
        // If a pin does come back against expectation, the Ref takes over its reference, so the
        // failure isn't followed by a second one in TearDown.
        if (fetched != 0) {
            Ref<Pin> leaked(more);
        }
    }
    {
        // Asking for two from the start still yields one.
        void* two[2] = {nullptr, nullptr};
        // The enumerator stands at its end after the calls above and would otherwise deliver
        // nothing.
        EXPECT_EQ(pins->Reset(), kOk);
        // Two asked for and one delivered gives kFalse together with a count of 1, so kFalse alone
        // does not mean that the array is empty.
        EXPECT_EQ(pins->Next(2, two, &fetched), kFalse);
        EXPECT_EQ(fetched, 1u);
        // Each Ref takes over the reference delivered in its array slot; the slot that was not
        // filled stays null.
        Ref<Pin> first(two[0]);
        Ref<Pin> second(two[1]);
        // The pin is one lasting object: enumerating again gives the same pointer, not a new pin.
        EXPECT_EQ(first.get(), pin.get());
        EXPECT_EQ(second.get(), nullptr);
    }

    PinInfo info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), kOk);
    // QueryPinInfo hands out the filter pointer with a reference that the caller owns. Without
    // this Ref the module would still count as in use in TearDown.
    Ref<UnknownView> owner(info.pFilter);
    EXPECT_EQ(ToU16(info.achName), u"Input");
    EXPECT_EQ(info.dir, kPinDirInput);
    ASSERT_TRUE(owner);
    EXPECT_EQ(IdentityOf(owner.view()), object.get());

    int32_t dir = -1;
    EXPECT_EQ(pin->QueryDirection(&dir), kOk);
    EXPECT_EQ(dir, kPinDirInput);

    OleChar* id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), kOk);
    EXPECT_EQ(ToU16(id), u"Input");
    // The id string is allocated for the caller, who has to free it with the task allocator.
    FreeTaskMem(id);

    // The lookup goes by pin id, the same text that QueryId returned above.
    BstrString name(u"Input");
    Ref<Pin> found;
    EXPECT_EQ(filter->FindPin(name.get(), found.Put()), kOk);
    EXPECT_EQ(found.get(), pin.get());
}

TEST_F(HostAbi, UnconnectedPinAnswersItsOwnQuestions) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<BaseFilter> filter = Get<BaseFilter>(object.view(), kIID_IBaseFilter);
    ASSERT_TRUE(filter);
    Ref<Pin> pin = OnlyPin(filter.view());
    ASSERT_TRUE(pin);

    void* peer = Poison();
    // Being unconnected is reported by its own code, and the peer pointer is cleared although it
    // came in non-null.
    EXPECT_EQ(pin->ConnectedTo(&peer), kNotConnected);
    EXPECT_EQ(peer, nullptr);

    ULong count = 0;
    EXPECT_EQ(pin->QueryInternalConnections(nullptr, &count), kNotImpl);

    Ref<MemInputPin> input = Get<MemInputPin>(pin.view(), kIID_IMemInputPin);
    ASSERT_TRUE(input);
    // Here kOk means yes: whoever delivers samples must be prepared for Receive to block.
    EXPECT_EQ(input->ReceiveCanBlock(), kOk);
}

TEST_F(HostAbi, PinAcceptsStreamsOfAnySubtypeOnly) {
    // An arbitrary subtype, to show that the pin accepts a stream without having to know its
    // subtype.
    static const Guid kOddSubtype = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* name;
        Guid major;
        Guid sub;
        // A refusal is kFalse and not an error code, because QueryAccept answers a yes-or-no
        // question.
        HResult expected;
    };
    // The major type alone decides: the AVI subtype is accepted under stream and refused under
    // video or with no major type.
    const Case cases[] = {
        {"stream, no subtype", kMEDIATYPE_Stream, kGUID_NULL, kOk},
        {"stream, AVI", kMEDIATYPE_Stream, kMEDIASUBTYPE_Avi, kOk},
        {"stream, unknown subtype", kMEDIATYPE_Stream, kOddSubtype, kOk},
        {"video", kMEDIATYPE_Video, kGUID_NULL, kFalse},
        {"video, AVI subtype", kMEDIATYPE_Video, kMEDIASUBTYPE_Avi, kFalse},
        {"audio", kMEDIATYPE_Audio, kGUID_NULL, kFalse},
        {"no major type", kGUID_NULL, kMEDIASUBTYPE_Avi, kFalse},
    };

    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<BaseFilter> filter = Get<BaseFilter>(object.view(), kIID_IBaseFilter);
    ASSERT_TRUE(filter);
    Ref<Pin> pin = OnlyPin(filter.view());
    ASSERT_TRUE(pin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts out zeroed, so apart from the two ids the pin sees an empty media type with no
        // format block.
        MediaType mt{};
        mt.majortype = c.major;
        mt.subtype = c.sub;
        EXPECT_EQ(pin->QueryAccept(&mt), c.expected);
    }
}

// --- Methods still to come --------------------------------------------------

// What each method of recording control, saving, cut and read-back answers
// today. When a method is built, its row changes here.
struct Interfaces {
    // These are views onto interfaces that the test loop holds in Ref variables, so they are valid
    // only while those are alive.
    FileWriter writer;
    CutFileWriter cut;
    FileWriterTest readBack;
};

struct PendingCall {
    const char* name;
    HResult expected;
    std::function<HResult(const Interfaces&)> call;
};

TEST_F(HostAbi, MethodsNotYetBuiltAnswerAsTabled) {
    // Static so that the lambdas in the table can use both paths without capturing them.
    static const std::u16string recording = ScratchPath("host_recording.avi");
    static const std::u16string missing = ScratchPath("no_such_file.avi");
    const PendingCall calls[] = {
        // Recording control and triggers.
        {"Trigger(start)", kFalse, [](const Interfaces& i) { return i.writer.Trigger(1000, 2000, 1); }},
        {"Trigger(end)", kFalse, [](const Interfaces& i) { return i.writer.Trigger(-1, -1, 0); }},
        {"StartRecording", kOk,
         [](const Interfaces& i) { return i.writer.StartRecording(BstrString(recording).get()); }},
        {"PrepareNextRecording", kOk,
         [](const Interfaces& i) { return i.writer.PrepareNextRecording(BstrString(recording).get()); }},
        {"SwitchToNextRecording", kFail,
         [](const Interfaces& i) { return i.writer.SwitchToNextRecording(); }},
        {"PauseRecording", kFail, [](const Interfaces& i) { return i.writer.PauseRecording(); }},
        {"ResumeRecording", kFail, [](const Interfaces& i) { return i.writer.ResumeRecording(); }},
        // Saving.
        // An empty finished queue: the save loop's failure, fps untouched.
        {"Save(sync)", kFail,
         [](const Interfaces& i) {
             // Only a place for the call to write to. The table compares the result code and does
             // not look at the value.
             double fps = -1.0;
             return i.writer.Save(&fps, 0);
         }},
        {"AbortSave(nothing running)", kFalse, [](const Interfaces& i) { return i.writer.AbortSave(); }},
        // Cut.
        {"SetCutSourceFile", kOk,
         [](const Interfaces& i) { return i.cut.SetCutSourceFile(BstrString(missing).get()); }},
        {"SetCutDestinationFile", kOk,
         [](const Interfaces& i) { return i.cut.SetCutDestinationFile(BstrString(recording).get()); }},
        {"PrepareCut", kFail,
         [](const Interfaces& i) {
             // The rows above that set the cut files worked on other objects, so this call runs
             // with neither file set.
             const int64_t start = 0;
             const int64_t stop = 1'000'000'000;
             return i.cut.PrepareCut(&start, &stop, 0);
         }},
        {"GetCutPosition(unprepared)", kOk,
         [](const Interfaces& i) {
             // Success here does not mean that a position was computed;
             // CutPositionWithoutPreparedCutLeavesThePosition checks that the value is left alone.
             double position = 0.0;
             return i.cut.GetCutPosition(&position, 0, 0, 1);
         }},
        {"ExecuteCut(unprepared)", kFail, [](const Interfaces& i) { return i.cut.ExecuteCut(); }},
        {"IsCutPrepared(unprepared)", kFail, [](const Interfaces& i) { return i.cut.IsCutPrepared(); }},
        // Read-back.
        {"ReadSample", kFail,
         [](const Interfaces& i) {
             std::vector<unsigned char> buffer(4096);
             int32_t size = static_cast<int32_t>(buffer.size());
             int64_t time = 0;
             // The temporary BstrString lives until the end of the full expression, so the pointer
             // from get() is valid during the call and not after it.
             return i.readBack.ReadSample(BstrString(missing).get(), buffer.data(), &size, 0, 1, &time);
         }},
        {"TestReserved", kOk, [](const Interfaces& i) { return i.readBack.TestReserved(); }},
        {"ReadMeasureValue", kFail,
         [](const Interfaces& i) {
             int64_t time = 0;
             return i.readBack.ReadMeasureValue(BstrString(missing).get(), 0, 1, &time);
         }},
        {"ReadSampleCount", kFail,
         [](const Interfaces& i) {
             int32_t stream = 0;
             int32_t count = 0;
             return i.readBack.ReadSampleCount(BstrString(missing).get(), &stream, &count);
         }},
        {"ReadAllMeasureValues", kFail,
         [](const Interfaces& i) {
             // A standard library container crosses the module boundary here, so host and module
             // must agree on the layout of std::list.
             std::list<int64_t> values;
             return i.readBack.ReadAllMeasureValues(BstrString(missing).get(), &values);
         }},
    };

    for (const PendingCall& row : calls) {
        SCOPED_TRACE(row.name);
        // A fresh object per row: a row never sees what an earlier one did.
        Ref<UnknownView> object = NewFilter();
        // A failed assertion here ends the whole test, while a wrong result at the end of the loop
        // still lets the remaining rows run.
        ASSERT_TRUE(object);
        Ref<FileWriter> writer = Get<FileWriter>(object.view(), kIID_IZFileWriterFilter);
        Ref<CutFileWriter> cut = Get<CutFileWriter>(object.view(), kIID_IZCutFileWriterFilter);
        Ref<FileWriterTest> readBack = Get<FileWriterTest>(object.view(), kIID_IZFileWriterFilterTest);
        // All three interfaces are needed for each row, because the row's function receives them
        // together and picks one.
        ASSERT_TRUE(writer && cut && readBack);
        const HResult hr = row.call({writer.view(), cut.view(), readBack.view()});
        EXPECT_EQ(hr, row.expected) << HResultText(hr) << " instead of " << HResultText(row.expected);
    }
}

TEST_F(HostAbi, CutPositionWithoutPreparedCutLeavesThePosition) {
    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<CutFileWriter> cut = Get<CutFileWriter>(object.view(), kIID_IZCutFileWriterFilter);
    ASSERT_TRUE(cut);
    // Both forms of the question, by sample index and not, must leave the position alone.
    for (int32_t asSampleIndex : {0, 1}) {
        // This value is exact in binary, so the comparison for equality below needs no tolerance.
        double position = 123.25;
        EXPECT_EQ(cut->GetCutPosition(&position, 480'000'000, 0, asSampleIndex), kOk);
        EXPECT_EQ(position, 123.25);
    }
}

// --- Unloading --------------------------------------------------------------

TEST_F(HostAbi, ModuleUnloadsOnlyWhenNothingLivesAndNoLockHolds) {
    // The starting point must be clean, or the kFalse answers below could come from something left
    // over.
    EXPECT_EQ(TheModule().CanUnloadNow(), kOk);

    Ref<UnknownView> object = NewFilter();
    ASSERT_TRUE(object);
    Ref<FileWriter> writer = Get<FileWriter>(object.view(), kIID_IZFileWriterFilter);
    // Object and writer each hold a reference to the same filter. Dropping the first leaves one,
    // so the module must stay; dropping the writer below leaves none.
    object.Reset();
    EXPECT_EQ(TheModule().CanUnloadNow(), kFalse) << "an interface of the object is still held";
    writer.Reset();
    EXPECT_EQ(TheModule().CanUnloadNow(), kOk);

    {
        Ref<ClassFactory> factory = Factory();
        ASSERT_TRUE(factory);
        // The factory is released at the end of this block while the lock stays, so the lock alone
        // explains the kFalse that follows.
        EXPECT_EQ(factory->LockServer(1), kOk);
    }
    EXPECT_EQ(TheModule().CanUnloadNow(), kFalse) << "the server lock holds";
    {
        Ref<ClassFactory> factory = Factory();
        ASSERT_TRUE(factory);
        // Unlocking through another factory reference must work, since the lock is counted for the
        // module. It also has to happen before the test ends: the module is shared, so a lock left
        // behind would fail TearDown here and in later tests.
        EXPECT_EQ(factory->LockServer(0), kOk);
    }
    EXPECT_EQ(TheModule().CanUnloadNow(), kOk);
}

}  // namespace
