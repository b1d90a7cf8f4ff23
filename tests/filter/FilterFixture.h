// Creates the filter the way the module's class factory does, so tests see
// the same identity and the same interfaces as a host.
#pragma once

#include <gtest/gtest.h>

#include "filter/ZFileWriterFilter.h"
#include "module/ZFileWriterApp.h"

class FilterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        HRESULT hr = S_OK;
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(hr, S_OK);
        app_ = static_cast<ZFileWriterApp*>(object);
        app_->NonDelegatingAddRef();
        filter_ = app_->Filter();
        ASSERT_EQ(app_->NonDelegatingQueryInterface(IID_IZFileWriterFilter, reinterpret_cast<void**>(&host_)),
                  S_OK);
    }
    void TearDown() override {
        if (host_ != nullptr) {
            host_->Release();
        }
        if (app_ != nullptr) {
            app_->NonDelegatingRelease();
        }
    }

    // The host's settings as the sample path reads them for one sample.
    RecordSettings SampleSettings() { return ReadRecordSettings(*filter_); }

    ZFileWriterApp* app_ = nullptr;
    ZFileWriterFilter* filter_ = nullptr;  // owned by app_
    IZFileWriterFilter* host_ = nullptr;
};
