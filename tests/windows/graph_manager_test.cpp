// The module in the system's own Filter Graph Manager (CLSID_FilterGraph), as
// a Windows host builds its graph: the loaded filter and the host kit's
// multiplexer added to it and connected with its ConnectDirect, the graph run
// through IMediaControl until IMediaEvent reports EC_COMPLETE, stopped, saved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "HostKit.h"
#include "SavedFile.h"

#include <control.h>

namespace {

using namespace HostKit;

std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// COM for the test's thread, free-threaded as a host's worker thread is.
class ComThread {
public:
    ComThread() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComThread() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    ComThread(const ComThread&) = delete;
    ComThread& operator=(const ComThread&) = delete;
    HRESULT Result() const { return result_; }

private:
    HRESULT result_;
};

TEST(GraphManager, CompletesWhenTheRecorderHasRenderedTheStream) {
    ComThread com;
    ASSERT_TRUE(SUCCEEDED(com.Result()));
    LoadedModule module(EnvOr("ZFW_MODULE", ""));
    ASSERT_TRUE(module.Loaded()) << module.Error();
    const std::string tmp = EnvOr("ZFW_TEST_TMP", ".");
    CreateDirectoryA(tmp.c_str(), nullptr);
    const std::string output = tmp + "\\graph_manager.avi";
    DeleteFileA(output.c_str());

    SyntheticOptions picture;
    picture.width = 64;
    picture.height = 48;
    picture.frames = 50;
    picture.audioChannels = 1;
    SyntheticSource source(picture);
    {
        ComPtr<IUnknown> recorder = module.CreateRecorder();
        ASSERT_TRUE(recorder);
        ComPtr<IFilterGraph> graph;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph,
                                   reinterpret_cast<void**>(graph.Out())),
                  S_OK);
        ComPtr<IMediaControl> control = graph.As<IMediaControl>(IID_IMediaControl);
        ComPtr<IMediaEvent> events = graph.As<IMediaEvent>(IID_IMediaEvent);
        ASSERT_TRUE(control && events);

        RigOptions options;
        options.clock = ClockMode::Unpaced;
        options.graph = graph.Get();
        Rig rig(recorder.Get(), source, options);
        ASSERT_EQ(rig.Build(), S_OK);
        ASSERT_EQ(rig.Recorder()->SetRecordMode(0, 0, 0), S_OK);
        ASSERT_EQ(rig.StartRecording(output), S_OK);

        ASSERT_TRUE(SUCCEEDED(control->Run()));
        const PlayResult played = rig.Play();
        EXPECT_EQ(played.failedReceives, 0);
        EXPECT_EQ(played.videoChunks, picture.frames);
        // A graph manager that counts no renderer waits for ever: the
        // timeout makes that a failure (E_ABORT) instead of a hang.
        long code = 0;
        EXPECT_EQ(events->WaitForCompletion(10000, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        EXPECT_EQ(control->Stop(), S_OK);

        double framesPerSecond = 0;
        EXPECT_EQ(rig.Recorder()->Save(&framesPerSecond, 0), S_OK);
        EXPECT_NEAR(framesPerSecond, 25.0, 0.5);
        EXPECT_TRUE(rig.TheHost().ErrorTexts().empty());
    }
    EXPECT_EQ(WindowsTest::VideoFrames(output), picture.frames);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

}  // namespace
