// The end-to-end fixture with a hold on the filter object, so that a test
// can switch the traces on as MOVIEDEBUG.INI would.
#pragma once

#include "e2e/EndToEndFixture.h"
#include "filter/ZFileWriterFilter.h"
#include "model/MediaInfo.h"

namespace TraceEndToEndTest {

using namespace EndToEndTest;

class TraceEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        HRESULT hr = S_OK;
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        ASSERT_NE(object, nullptr);
        app_ = static_cast<ZFileWriterApp*>(object);
        void* unknown = nullptr;
        ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, &unknown), S_OK);
        recorder_ = ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
    }

    MediaInfo* Media() const { return app_->Filter()->GetMediaInfo(); }

    ZFileWriterApp* app_ = nullptr;  // held through recorder_
};

}  // namespace TraceEndToEndTest
