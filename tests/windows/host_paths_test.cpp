// Paths as a Windows host hands them over. This program carries no UTF-8
// manifest, as most hosts do not: its ANSI code page is the system's, so a
// name outside that code page reaches the module only as the BSTR it is.
// Outputs in any script, beyond MAX_PATH, in the long form and relative to a
// working directory that changes before the save; names that are devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostKit.h"
#include "SavedFile.h"

namespace {

using namespace HostKit;

// Converts in two calls, the first to measure and the second to fill. The length is passed
// explicitly, so no terminating null is counted or written, and an empty input gives an empty
// string.
std::string Utf8(const std::wstring& wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string text(static_cast<size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                        nullptr);
    return text;
}

// The inverse of Utf8, with the same measure-then-fill calls; the result's size is in UTF-16
// units, not bytes.
std::wstring Wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(std::max(n, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
    return text;
}

// The prefix lifts the MAX_PATH limit and also switches off path normalisation. The argument must
// therefore be an absolute drive path with backslashes, without dot parts and not already
// prefixed.
std::wstring LongForm(const std::wstring& full) {
    return L"\\\\?\\" + full;
}

// The suite's scratch folder, full and with backslashes.
std::wstring ScratchRoot() {
    const char* tmp = std::getenv("ZFW_TEST_TMP");
    std::wstring root = Wide(tmp != nullptr ? tmp : ".");
    wchar_t full[4096] = {};
    // Resolves a relative ZFW_TEST_TMP, or the fallback, against the current directory, so a test
    // that changes that directory has to restore it before the next call.
    GetFullPathNameW(root.c_str(), 4096, full, nullptr);
    // The result is ignored because the folder usually exists already from an earlier call.
    CreateDirectoryW(full, nullptr);
    root = std::wstring(full) + L"\\host_paths";
    CreateDirectoryW(root.c_str(), nullptr);
    return root;
}

// Sorted names of all entries in the folder, subfolders included, so that tests can compare whole
// lists. A folder that cannot be searched gives the same empty list as an empty one.
std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    // Searched in the long form because some test folders are themselves longer than MAX_PATH.
    HANDLE search = FindFirstFileW((LongForm(folder) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // The search returns names in the file system's order, which is not guaranteed to be sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// An empty folder (made anew), each part created in the long form.
std::wstring FreshFolder(const std::wstring& folder) {
    // Removes the files of an earlier run; DeleteFileW does not remove subfolders, so those would
    // stay.
    for (const std::wstring& name : FilesIn(folder)) {
        DeleteFileW((LongForm(folder) + L"\\" + name).c_str());
    }
    // CreateDirectoryW makes one level at a time, so each parent is created in turn. The search
    // starts at 3 to step over the drive: for C:\a\b it finds the backslash at 4 and creates C:\a,
    // and the call after the loop creates C:\a\b.
    for (size_t at = folder.find(L'\\', 3); at != std::wstring::npos; at = folder.find(L'\\', at + 1)) {
        CreateDirectoryW(LongForm(folder.substr(0, at)).c_str(), nullptr);
    }
    CreateDirectoryW(LongForm(folder).c_str(), nullptr);
    return folder;
}

// Both results start as a failure, so a take that ends early cannot pass for a started or saved
// one.
struct Take {
    HRESULT started = E_UNEXPECTED;
    HRESULT saved = E_UNEXPECTED;
    std::vector<std::string> errors;
};

// The module is loaded once and shared by the suite's tests; each take or refusal creates its own
// recorder from it.
class HostPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* path = std::getenv("ZFW_MODULE");
        // Held by pointer so that it is unloaded in TearDownTestSuite and not during static
        // destruction.
        module_ = new LoadedModule(path != nullptr ? path : "");
    }
    static void TearDownTestSuite() {
        delete module_;
        module_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so the bodies use module_ without
    // checking it.
    void SetUp() override { ASSERT_TRUE(module_->Loaded()) << module_->Error(); }

    // What a test does around the take.
    struct Hooks {
        std::function<void()> whileRecording;  // after the pause
        std::function<void()> beforeStop;      // after the last frame
        std::function<void(IZFileWriterFilter*)> afterSave;
    };

    // Two seconds of picture with the recording paused for the middle
    // fifth, saved at once.
    static Take Record(const std::string& output, const Hooks& hooks = {}) {
        // Builds the graph and sets the mode before naming the output, then runs, plays, stops and
        // saves. If the start fails, saved keeps its initial failure, but the error texts are
        // still collected.
        Take take;
        ComPtr<IUnknown> recorder = module_->CreateRecorder();
        SyntheticOptions picture;
        picture.width = 64;
        picture.height = 48;
        picture.frames = 50;
        SyntheticSource source(picture);
        RigOptions options;
        options.clock = ClockMode::Unpaced;
        Rig rig(recorder.Get(), source, options);
        if (FAILED(rig.Build()) || FAILED(rig.Recorder()->SetRecordMode(0, 0, 0))) {
            ADD_FAILURE() << "no graph";
            return take;
        }
        take.started = rig.StartRecording(output);
        if (SUCCEEDED(take.started)) {
            rig.Run();
            Schedule schedule;
            // 400 of the 2000 ms are paused, about 10 of the 50 frames.
            schedule.At(800, Action::Pause()).At(1200, Action::Resume());
            if (hooks.whileRecording) {
                // Placed at 1600 ms, after the resume at 1200, so the hook sees a recording in
                // progress. It captures hooks by reference, which is sound because the schedule
                // ends with this call.
                schedule.At(1600, Action::Call("while recording", [&](Rig&) {
                                hooks.whileRecording();
                                return S_OK;
                            }));
            }
            rig.Play(schedule);
            if (hooks.beforeStop) {
                hooks.beforeStop();
            }
            rig.Stop();
            double framesPerSecond = 0;
            take.saved = rig.Recorder()->Save(&framesPerSecond, 0);
            if (hooks.afterSave) {
                // The rig and recorder are still alive here, so the hook can call Save again.
                hooks.afterSave(rig.Recorder());
            }
        }
        // Read after the afterSave hook, so texts from a second save are included too.
        take.errors = rig.TheHost().ErrorTexts();
        return take;
    }

    // The frames the same take keeps in a plain folder.
    static int64_t ReferenceFrames() {
        // The static is initialised once per process, so the reference take is recorded on first
        // use and later callers share its count.
        static const int64_t frames = [] {
            const std::wstring folder = FreshFolder(ScratchRoot() + L"\\reference");
            const std::string output = Utf8(folder + L"\\take.avi");
            const Take take = Record(output);
            EXPECT_EQ(take.saved, S_OK);
            return WindowsTest::VideoFrames(output);
        }();
        return frames;
    }

    static LoadedModule* module_;
};

LoadedModule* HostPaths::module_ = nullptr;

// With UTF-8 as the ANSI code page, a lossy conversion through that page would go unnoticed, and
// the names in the following test would prove nothing. A system set to UTF-8 for all programs
// fails here too.
TEST_F(HostPaths, ThisHostHasNoUtf8CodePage) {
    EXPECT_NE(GetACP(), static_cast<UINT>(CP_UTF8)) << "the program must run without the UTF-8 manifest";
}

TEST_F(HostPaths, OutputsInAnyScriptAndOfAnyLengthKeepTheWholeTake) {
    const int64_t expected = ReferenceFrames();
    // About 40 frames are expected after the pause; the bound also rejects the -1 of an unreadable
    // reference file.
    ASSERT_GT(expected, 30);
    const std::wstring root = ScratchRoot();
    const std::wstring deepBase = root + L"\\" + std::wstring(120, L'd');
    // Pads the folder so that the full output path is exactly 300 characters, 9 of them for the
    // backslash and take.avi. With a deepBase of 160 it adds a backslash and 130 letters: 160 + 1
    // + 130 + 9 = 300. The subtraction is unsigned, so the scratch root must stay under 169
    // characters.
    const std::wstring deep = deepBase + L"\\" + std::wstring(300 - 9 - deepBase.size() - 1, L'e');
    struct Case {
        const char* name;
        std::wstring folder;
        std::wstring output;  // as the host hands it over
    };
    const Case cases[] = {
        {"outside the code page", root + L"\\M\u00FCller-\u6E2C\u5B9A", L""},
        {"300 characters", deep, L""},
        {"long form", root + L"\\longform", L"\\\\?\\"},
        {"long form beyond MAX_PATH", deep + L"-\u6E2C", L"\\\\?\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring folder = FreshFolder(c.folder);
        // c.output is only the prefix to put before the folder. FreshFolder gets the plain path,
        // since it adds the long form itself.
        const std::string output = Utf8(c.output + folder + L"\\take.avi");
        if (c.folder == deep) {
            EXPECT_EQ(Wide(output).size(), 300u);
        }
        const Take take = Record(output);
        EXPECT_EQ(take.started, S_OK);
        EXPECT_EQ(take.saved, S_OK);
        // The message is evaluated only when the expectation fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(take.errors.empty()) << take.errors.front();
        EXPECT_EQ(WindowsTest::VideoFrames(Utf8(LongForm(folder) + L"\\take.avi")), expected);
        // The take is in its file, and no temporary file stays behind.
        EXPECT_EQ(FilesIn(folder), std::vector<std::wstring>{L"take.avi"});
    }
}

TEST_F(HostPaths, RelativeOutputIsFixedWhenTheRecordingIsNamed) {
    const int64_t expected = ReferenceFrames();
    const std::wstring named = FreshFolder(ScratchRoot() + L"\\relative-named");
    const std::wstring later = FreshFolder(ScratchRoot() + L"\\relative-later");
    wchar_t before[4096] = {};
    GetCurrentDirectoryW(4096, before);
    // Both folders are absolute and already made, so changing the directory does not affect how
    // the checks find them.
    ASSERT_TRUE(SetCurrentDirectoryW(named.c_str()));
    // The host's file dialog moves the working directory before the save.
    Hooks hooks;
    // Runs after the last frame but before Stop and Save, so a name resolved at either of those
    // would land in the other folder.
    hooks.beforeStop = [&] { SetCurrentDirectoryW(later.c_str()); };
    const Take take = Record("rel.avi", hooks);
    // Restored before the checks, because ScratchRoot may resolve against the current directory in
    // later tests.
    SetCurrentDirectoryW(before);
    EXPECT_EQ(take.saved, S_OK);
    EXPECT_EQ(FilesIn(named), std::vector<std::wstring>{L"rel.avi"});
    EXPECT_EQ(FilesIn(later), std::vector<std::wstring>{});
    EXPECT_EQ(WindowsTest::VideoFrames(Utf8(named + L"\\rel.avi")), expected);
}

// An indexer or a backup tool holds the temporary files open without delete
// sharing: the save still keeps every frame, says which file stayed and why,
// and the next save deletes it once the other program has let go.
TEST_F(HostPaths, TemporaryFileHeldOpenIsReportedAndDeletedByTheNextSave) {
    const int64_t expected = ReferenceFrames();
    const std::wstring folder = FreshFolder(ScratchRoot() + L"\\held");
    const std::string output = Utf8(folder + L"\\take.avi");
    std::vector<HANDLE> held;
    std::vector<std::wstring> heldNames;
    std::vector<std::wstring> afterRetry;
    Hooks hooks;
    hooks.whileRecording = [&] {
        for (const std::wstring& name : FilesIn(folder)) {
            // Sharing read and write lets the recorder go on using the file, while the missing
            // FILE_SHARE_DELETE makes a deletion fail until the handle is closed.
            HANDLE handle =
                CreateFileW((LongForm(folder) + L"\\" + name).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (handle != INVALID_HANDLE_VALUE) {
                held.push_back(handle);
                heldNames.push_back(name);
            }
        }
    };
    hooks.afterSave = [&](IZFileWriterFilter* writer) {
        // The handles must be closed before the second save, or its deletions would fail as the
        // first ones did.
        for (HANDLE handle : held) {
            CloseHandle(handle);
        }
        double framesPerSecond = 0;
        writer->Save(&framesPerSecond, 0);  // nothing left to save; the kept files go
        // Listed while the recorder still exists, so the clean-up is credited to the save and not
        // to the recorder's destruction.
        afterRetry = FilesIn(folder);
    };
    const Take take = Record(output, hooks);
    EXPECT_EQ(take.started, S_OK);
    EXPECT_EQ(take.saved, S_OK);
    // Files that could not be opened were skipped; without at least one held file the test would
    // show nothing.
    ASSERT_FALSE(heldNames.empty());
    EXPECT_EQ(WindowsTest::VideoFrames(output), expected);
    bool named = false;
    for (const std::string& text : take.errors) {
        // One and the same text must hold both the failure and the folder; two texts with one part
        // each do not count.
        named = named || (text.find("could not be deleted") != std::string::npos &&
                          text.find(Utf8(folder)) != std::string::npos);
    }
    EXPECT_TRUE(named) << (take.errors.empty() ? std::string("no error text") : take.errors.front());
    EXPECT_EQ(afterRetry, std::vector<std::wstring>{L"take.avi"});
}

TEST_F(HostPaths, NamesThatAreNoDiskFileAreRefusedWithTheReason) {
    const std::wstring folder = FreshFolder(ScratchRoot() + L"\\devices");
    // Windows reserves these names in any letter case, with an extension, and with spaces before
    // the extension.
    const std::wstring names[] = {L"NUL.avi",   L"nul", L"AUX.avi", L"COM1.avi",
                                  L"com1 .avi", L"CON", L"LPT1.txt"};
    std::vector<std::wstring> outputs;
    for (const std::wstring& name : names) {
        outputs.push_back(folder + L"\\" + name);
    }
    outputs.push_back(L"\\\\.\\COM1");
    outputs.push_back(folder);  // the folder itself
    for (const std::wstring& output : outputs) {
        SCOPED_TRACE(Utf8(output));
        // A new recorder for each name, so no refusal can depend on an earlier one. No graph is
        // built, so the name alone is tested.
        ComPtr<IUnknown> recorder = module_->CreateRecorder();
        ComPtr<IZFileWriterFilter> writer = recorder.As<IZFileWriterFilter>(IID_IZFileWriterFilter);
        ASSERT_TRUE(writer);
        Host host;
        ASSERT_EQ(host.Install(writer.Get()), S_OK);
        BSTR text = SysAllocString(output.c_str());
        EXPECT_EQ(writer->StartRecording(text), E_INVALIDARG);
        EXPECT_EQ(writer->PrepareNextRecording(text), E_INVALIDARG);
        SysFreeString(text);
        const std::vector<std::string> errors = host.ErrorTexts();
        // One text for each of the two refused calls; asserted because errors[0] is read next.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_NE(errors[0].find(Utf8(output)), std::string::npos) << errors[0];
        EXPECT_TRUE(errors[0].find("device") != std::string::npos ||
                    errors[0].find("folder") != std::string::npos)
            << errors[0];
        // Host is declared last and so destroyed first; it is uninstalled while both it and the
        // writer still exist.
        host.Uninstall(writer.Get());
    }
    // A refused name must not leave a file behind either.
    EXPECT_EQ(FilesIn(folder), std::vector<std::wstring>{});
}

}  // namespace
