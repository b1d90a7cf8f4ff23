// Class factory, module unload rules, delegating IUnknown and vtable order.
#include <gtest/gtest.h>

#include "platform_dshow/SinkFilter.h"

using TestKit::ComPtr;

namespace {

// {3F1E2D4C-5B6A-4978-8695-A4B3C2D1E0F1}
constexpr CLSID kPlainClass = {0x3F1E2D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1}};
// {3F1E2D4C-5B6A-4978-8695-A4B3C2D1E0F2}
constexpr CLSID kFailingClass = {
    0x3F1E2D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF2}};
// {3F1E2D4C-5B6A-4978-8695-A4B3C2D1E0F3}
constexpr CLSID kNullClass = {0x3F1E2D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF3}};
// {3F1E2D4C-5B6A-4978-8695-A4B3C2D1E0F4}
constexpr CLSID kUnknownClass = {
    0x3F1E2D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF4}};

// Shared by the factory and aggregation tests, so each sets it to zero before relying on it. A
// reset at the end of a test is not enough: the stack object in the CreateInstance test is
// destroyed after that test's last line and raises the count once more.
int g_destroyed = 0;

class PlainObject : public CUnknown {
public:
    // Writes *result only when construction fails, so a caller that passes S_OK may pass a null
    // result pointer, as the CreateInstance test does for its stack object.
    PlainObject(LPUNKNOWN outer, HRESULT* result, HRESULT construction) : CUnknown(nullptr, outer) {
        if (FAILED(construction)) {
            *result = construction;
        }
    }
    ~PlainObject() override { ++g_destroyed; }
    DECLARE_IUNKNOWN
};

CUnknown* CALLBACK CreatePlain(LPUNKNOWN outer, HRESULT* result) {
    return new PlainObject(outer, result, S_OK);
}
// Returns a live object together with a failure code. The factory must look at the code as well as
// the pointer, and delete the object itself because the caller never sees it.
CUnknown* CALLBACK CreateFailing(LPUNKNOWN outer, HRESULT* result) {
    return new PlainObject(outer, result, E_ACCESSDENIED);
}
// Returns null and leaves the result untouched, so the factory has only the null pointer from
// which to derive E_OUTOFMEMORY.
CUnknown* CALLBACK CreateNothing(LPUNKNOWN, HRESULT*) {
    return nullptr;
}

// This test's own module table.
const CFactoryTemplate kTemplates[] = {
    {OLESTR("Plain"), &kPlainClass, CreatePlain, nullptr, nullptr},
    {OLESTR("Failing"), &kFailingClass, CreateFailing, nullptr, nullptr},
    {OLESTR("Null"), &kNullClass, CreateNothing, nullptr, nullptr},
};

// The returned ComPtr takes over the reference that the lookup handed out and adds none. The
// unload test depends on this, since its Reset calls must bring the object count back to zero. The
// check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
ComPtr<IClassFactory> FactoryFor(REFCLSID clsid) {
    void* factory = nullptr;
    EXPECT_EQ(DllEntryGetClassObject(kTemplates, clsid, IID_IClassFactory, &factory), S_OK);
    return ComPtr<IClassFactory>(static_cast<IClassFactory*>(factory));
}

TEST(ClassFactory, LookupRefusals) {
    // Starting from a non-null value proves that the refusal itself wrote null to the output.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllEntryGetClassObject(kTemplates, kUnknownClass, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(1);
    // The class is found here, but the interface asked for is one of the factory object, not of
    // the object it would create, so IBaseFilter is refused.
    EXPECT_EQ(DllEntryGetClassObject(kTemplates, kPlainClass, IID_IBaseFilter, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(DllEntryGetClassObject(kTemplates, kPlainClass, IID_IClassFactory, nullptr), E_POINTER);

    void* unknown = nullptr;
    ASSERT_EQ(DllEntryGetClassObject(kTemplates, kPlainClass, IID_IUnknown, &unknown), S_OK);
    ComPtr<IUnknown> factory(static_cast<IUnknown*>(unknown));
    EXPECT_TRUE(factory.As<IClassFactory>(IID_IClassFactory));
}

// Each case gets a fresh factory and a zeroed destructor count, makes one CreateInstance call, and
// compares the result, the output pointer and the number of PlainObjects destroyed by then.
TEST(ClassFactory, CreateInstanceDeletesWhatFailedAndRefusesBadRequests) {
    struct Case {
        const CLSID* clsid;
        bool aggregate;
        const IID* iid;
        HRESULT expected;
        // Objects destroyed by the time CreateInstance returns, before the test releases anything.
        // It tells a created and discarded object (1) from one that was never created (0).
        int destroyed;
    };
    const Case cases[] = {
        {&kPlainClass, false, &IID_IUnknown, S_OK, 0},
        {&kFailingClass, false, &IID_IUnknown, E_ACCESSDENIED, 1},  // construction failure: deleted
        {&kNullClass, false, &IID_IUnknown, E_OUTOFMEMORY, 0},
        {&kPlainClass, false, &IID_IBaseFilter, E_NOINTERFACE, 1},  // lookup failure: released
        {&kPlainClass, true, &IID_IBaseFilter, E_NOINTERFACE, 0},   // aggregation wants IUnknown
    };
    // This owner lives on the stack, so its count must never fall to zero, which would delete it.
    // The reference added next holds the count at 1 or above while the factory works with it as an
    // outer object.
    PlainObject outer(nullptr, nullptr, S_OK);
    outer.NonDelegatingAddRef();
    for (const Case& c : cases) {
        g_destroyed = 0;
        ComPtr<IClassFactory> factory = FactoryFor(*c.clsid);
        // As in the lookup test, a non-null start shows that a failed call clears the output.
        void* object = reinterpret_cast<void*>(1);
        LPUNKNOWN outerUnknown = c.aggregate ? outer.GetOwner() : nullptr;
        EXPECT_EQ(factory->CreateInstance(outerUnknown, *c.iid, &object), c.expected);
        EXPECT_EQ(g_destroyed, c.destroyed);
        // On success nothing has been destroyed yet and the caller holds the only reference, so a
        // single Release must take the count from 0 to 1.
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(object, nullptr);
            static_cast<IUnknown*>(object)->Release();
            EXPECT_EQ(g_destroyed, c.destroyed + 1);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    g_destroyed = 0;
}

// Walks through the things that keep the module loaded: a live factory, a live instance and a
// server lock, each on its own. It needs a start with no objects and no locks, which the first
// assertion checks.
TEST(ClassFactory, CanUnloadOnlyWithoutObjectsAndServerLocks) {
    ASSERT_EQ(DllEntryCanUnloadNow(), S_OK);
    {
        ComPtr<IClassFactory> factory = FactoryFor(kPlainClass);
        EXPECT_EQ(DllEntryCanUnloadNow(), S_FALSE);  // the factory itself is an object

        void* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &object), S_OK);
        ComPtr<IUnknown> instance(static_cast<IUnknown*>(object));
        // The factory goes first, so that only the instance is left to hold the module.
        factory.Reset();
        EXPECT_EQ(DllEntryCanUnloadNow(), S_FALSE);
        instance.Reset();
        EXPECT_EQ(DllEntryCanUnloadNow(), S_OK);

        factory = FactoryFor(kPlainClass);
        // Locks are counted, not just flagged, and the count belongs to the module rather than to
        // one factory. Two locks taken here outlive this factory and are undone by two unlocks
        // through the next one.
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        factory.Reset();
        EXPECT_EQ(DllEntryCanUnloadNow(), S_FALSE);  // locked, no object
        factory = FactoryFor(kPlainClass);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        // An unlock without a lock is refused and must not hide the next lock.
        EXPECT_EQ(factory->LockServer(FALSE), E_UNEXPECTED);
        // Had the refused unlock taken the count from 0 to -1, this lock would only bring it back
        // to 0 and the module would wrongly report that it can unload.
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        factory.Reset();
        EXPECT_EQ(DllEntryCanUnloadNow(), S_FALSE);
        factory = FactoryFor(kPlainClass);
        // Pays back the last lock; otherwise the lock count would stay at 1 for the tests that
        // follow in this process.
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    }
    // The block has ended, so its ComPtrs have released the last factory.
    EXPECT_EQ(DllEntryCanUnloadNow(), S_OK);
}

// An outer object that aggregates a SinkFilter: the filter's interfaces count
// and answer through the outer object.
class Outer : public CUnknown {
public:
    Outer() : CUnknown(nullptr, nullptr) {}
    // Gives back the one reference taken over in Aggregate. It is the only one on the inner
    // object's own count, so this release destroys the inner object.
    ~Outer() override {
        if (inner_ != nullptr) {
            inner_->Release();
        }
    }
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // Only IBaseFilter is passed on to the inner object. The pointer that comes back counts
        // and answers through this outer object, so the call raises Count() and not the inner
        // count.
        if (inner_ != nullptr && IsEqualIID(riid, IID_IBaseFilter)) {
            return inner_->QueryInterface(riid, ppv);
        }
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // Takes over the caller's reference without adding one, which is why the destructor releases
    // it.
    void Aggregate(LPUNKNOWN inner) { inner_ = inner; }
    // Reads the outer object's own count directly, so the test can see which object a reference
    // landed on without changing it.
    LONG Count() const { return m_cRef; }

private:
    LPUNKNOWN inner_ = nullptr;  // the inner object's own IUnknown
};

class AggregatedSink : public CBaseFilter {
public:
    // The base class receives the address of lock_ before lock_ is constructed, so its constructor
    // may keep the pointer but not enter the lock.
    explicit AggregatedSink(LPUNKNOWN outer)
        : CBaseFilter(nullptr, outer, &lock_, SinkFilter::kClassId), pin_(this, &lock_) {}
    ~AggregatedSink() override { ++g_destroyed; }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
    // Asks the non-delegating side, because a plain QueryInterface on an aggregated object would
    // be answered by the outer one. The result carries a reference that the caller must release or
    // hand on.
    LPUNKNOWN Inner() {
        void* inner = nullptr;
        NonDelegatingQueryInterface(IID_IUnknown, &inner);
        return static_cast<LPUNKNOWN>(inner);
    }

private:
    // Declared before pin_, so the lock is constructed before the pin that uses it and destroyed
    // after it.
    CCritSec lock_;
    SinkPin pin_;
};

TEST(Aggregation, InnerInterfacesReachTheOwner) {
    g_destroyed = 0;
    auto* outer = new Outer();
    outer->NonDelegatingAddRef();
    auto* inner = new AggregatedSink(outer->GetOwner());
    outer->Aggregate(inner->Inner());
    EXPECT_EQ(outer->Count(), 1);  // the inner's own IUnknown counts the inner only

    void* filter = nullptr;
    ASSERT_EQ(outer->GetOwner()->QueryInterface(IID_IBaseFilter, &filter), S_OK);
    ComPtr<IBaseFilter> baseFilter(static_cast<IBaseFilter*>(filter));
    // One reference from the test plus one for baseFilter. The AddRef below makes it 3 although it
    // is called on the inner object's interface.
    EXPECT_EQ(outer->Count(), 2);
    baseFilter->AddRef();
    EXPECT_EQ(outer->Count(), 3);
    baseFilter->Release();

    // Identity: IUnknown through the inner's interface is the outer's.
    ComPtr<IUnknown> identity = baseFilter.As<IUnknown>(IID_IUnknown);
    // COM identity: whichever interface a client starts from, asking for IUnknown must give the
    // same pointer, here that of the outer object.
    EXPECT_EQ(identity.Get(), outer->GetOwner());
    identity.Reset();

    // A pin counts with its filter, and so with the outer object.
    IPin* pin = nullptr;
    ASSERT_EQ(baseFilter->FindPin(OLESTR("Input"), &pin), S_OK);
    // The test's own reference, baseFilter and the pin make 3.
    EXPECT_EQ(outer->Count(), 3);
    pin->Release();

    baseFilter.Reset();
    EXPECT_EQ(outer->Count(), 1);
    EXPECT_EQ(g_destroyed, 0);
    // Drops the last outer reference. The Outer destructor then releases the inner object, and as
    // only AggregatedSink counts its destruction, the expected total is 1.
    outer->NonDelegatingRelease();
    EXPECT_EQ(g_destroyed, 1);  // the outer object took the inner one with it
    g_destroyed = 0;
}

TEST(FilterIdentity, FilterInterfacesShareOneIdentityAndSetupIsNotOffered) {
    ComPtr<SinkFilter> sink(SinkFilter::Create());
    ComPtr<IBaseFilter> filter = sink.As<IBaseFilter>(IID_IBaseFilter);
    ComPtr<IMediaFilter> media = sink.As<IMediaFilter>(IID_IMediaFilter);
    ComPtr<IPersist> persist = sink.As<IPersist>(IID_IPersist);
    ASSERT_TRUE(filter && media && persist);
    // IBaseFilter derives from IMediaFilter and that from IPersist, so one chain of interfaces can
    // serve all three and the raw pointers are equal.
    EXPECT_EQ(static_cast<IUnknown*>(filter.Get()), static_cast<IUnknown*>(media.Get()));
    EXPECT_EQ(static_cast<IUnknown*>(filter.Get()), static_cast<IUnknown*>(persist.Get()));
    EXPECT_EQ(filter.As<IUnknown>(IID_IUnknown).Get(), persist.As<IUnknown>(IID_IUnknown).Get());

    void* setup = reinterpret_cast<void*>(1);
    EXPECT_EQ(filter->QueryInterface(IID_IAMovieSetup, &setup), E_NOINTERFACE);
    EXPECT_EQ(setup, nullptr);
    EXPECT_EQ(filter->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    CLSID clsid{};
    ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, SinkFilter::kClassId);
}

// Calls through raw vtable slots, as a client compiled against the Windows
// headers does.
template <typename Fn, typename Interface>
Fn Slot(Interface* object, int index) {
    // A COM object begins with a pointer to its table of function pointers. Index 0 is
    // QueryInterface, with AddRef and Release at 1 and 2, and each derived interface goes on
    // counting from its base.
    void** table = *reinterpret_cast<void***>(object);
    // The caller passes the object again as first argument, since a plain function pointer has no
    // implicit this.
    return reinterpret_cast<Fn>(table[index]);
}

TEST(VtableOrder, SlotsMatchTheWindowsInterfaces) {
    ComPtr<SinkFilter> sink(SinkFilter::Create());
    ComPtr<IBaseFilter> filter = sink.As<IBaseFilter>(IID_IBaseFilter);

    // IBaseFilter: 7 GetState, 10 EnumPins, 11 FindPin.
    FILTER_STATE state = State_Running;
    // Slot 7 follows from the inheritance: IUnknown fills 0 to 2, IPersist 3, then Stop, Pause and
    // Run take 4 to 6. Adding, removing or reordering a virtual method ahead of it would shift
    // this call to another method.
    EXPECT_EQ(
        (Slot<HRESULT (*)(IBaseFilter*, DWORD, FILTER_STATE*)>(filter.Get(), 7)(filter.Get(), 0, &state)),
        S_OK);
    EXPECT_EQ(state, State_Stopped);
    IEnumPins* pins = nullptr;
    ASSERT_EQ((Slot<HRESULT (*)(IBaseFilter*, IEnumPins**)>(filter.Get(), 10)(filter.Get(), &pins)), S_OK);
    ComPtr<IEnumPins> enumerator(pins);
    IPin* pin = nullptr;
    ASSERT_EQ((Slot<HRESULT (*)(IBaseFilter*, LPCWSTR, IPin**)>(filter.Get(), 11)(filter.Get(),
                                                                                  OLESTR("Input"), &pin)),
              S_OK);
    ComPtr<IPin> input(pin);

    // IPin: 9 QueryDirection, 11 QueryAccept.
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    EXPECT_EQ((Slot<HRESULT (*)(IPin*, PIN_DIRECTION*)>(pin, 9)(pin, &direction)), S_OK);
    EXPECT_EQ(direction, PINDIR_INPUT);
    CMediaType video = TestKit::VideoMediaType();
    EXPECT_EQ((Slot<HRESULT (*)(IPin*, const AM_MEDIA_TYPE*)>(pin, 11)(pin, &video)), S_FALSE);

    // IMemInputPin: 6 Receive, 8 ReceiveCanBlock.
    ComPtr<IMemInputPin> memInput = input.As<IMemInputPin>(IID_IMemInputPin);
    ComPtr<IMediaSample> sample(TestKit::CreateSample("x", 1));
    // The pin is not connected, so this particular error shows that the call reached Receive with
    // its arguments intact.
    EXPECT_EQ(
        (Slot<HRESULT (*)(IMemInputPin*, IMediaSample*)>(memInput.Get(), 6)(memInput.Get(), sample.Get())),
        VFW_E_NOT_CONNECTED);
    EXPECT_EQ((Slot<HRESULT (*)(IMemInputPin*)>(memInput.Get(), 8)(memInput.Get())), S_OK);

    // IMediaSample: 4 GetSize, 11 GetActualDataLength.
    EXPECT_EQ((Slot<LONG (*)(IMediaSample*)>(sample.Get(), 4)(sample.Get())), 1);
    EXPECT_EQ((Slot<LONG (*)(IMediaSample*)>(sample.Get(), 11)(sample.Get())), 1);
}

}  // namespace
