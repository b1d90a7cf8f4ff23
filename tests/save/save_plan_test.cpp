// The plan of a file set's save, decided from facts alone: which source, from
// a key frame or not, split files in front or behind, which start time, and
// when nothing of the set is written now. Tables of named cases; the files
// that carry the plans out are the other save tests' matter.
#include <gtest/gtest.h>

#include "ringbuffer/SavePlan.h"

namespace {

// The situations, built from a few words each.
SaveSituation Mode0() {
    // The members not set here keep the defaults of SaveSituation, so each mode 0 row names only
    // the facts that differ from a plain direct recording.
    SaveSituation s;
    s.recordMode = 0;
    return s;
}

// The fullest case of modes 1 and 2: triggered, with 50 entries in the ring file and recording
// already switched to the direct file. Rows take facts away from it or add some, so changing a
// value here shifts every mode 1 and 2 row.
SaveSituation Triggered(int mode) {
    SaveSituation s;
    s.recordMode = mode;
    s.triggered = true;
    s.hasRingFile = true;
    s.ringCount = 50;
    s.switchedToDirect = true;
    return s;
}

// The situation comes in by value, so a change never reaches another row. The plain function
// pointer accepts only lambdas without captures.
SaveSituation With(SaveSituation s, void (*change)(SaveSituation&)) {
    change(s);
    return s;
}

struct PlanCase {
    const char* name;
    SaveSituation situation;
    SavePlan expected;
};

// All ten values are required, so a row that leaves one out does not compile; a bare braced
// SavePlan would fill the missing members silently. Five of them are bools, whose order the
// compiler cannot check.
SavePlan Plan(SaveOutcome outcome, RingCarry carry, PauseContent pause, SaveSource source, bool ringContent,
              bool fromKeyFrame, bool splitAfter, SaveStart start, bool reportTimes, bool writes) {
    return SavePlan{outcome,      carry,      pause, source,      ringContent,
                    fromKeyFrame, splitAfter, start, reportTimes, writes};
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure;
// without it the raw bytes of the struct would appear.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

using O = SaveOutcome;
using C = RingCarry;
using P = PauseContent;
using S = SaveSource;
using T = SaveStart;

// In rows with O::Write, the last value is true exactly when there is a source, split files go
// behind, or the output exists already. The direct part alone gives false, leaving it to be
// renamed or copied later.
const PlanCase kPlanCases[] = {
    // Record mode 0: the direct part alone (renamed or copied later), the
    // key-frame file of a pause in front, or the split files behind.
    {"Mode0DirectOnly", Mode0(),
     Plan(O::Write, C::None, P::None, S::None, false, false, false, T::FirstRecordTime, true, false)},
    {"Mode0AppendsToTheFinalFile", With(Mode0(), [](SaveSituation& s) { s.outputExists = true; }),
     Plan(O::Write, C::None, P::None, S::None, false, false, false, T::FirstRecordTime, true, true)},
    {"Mode0TimesReportedLive", With(Mode0(), [](SaveSituation& s) { s.timesReportedLive = true; }),
     Plan(O::Write, C::None, P::None, S::None, false, false, false, T::FirstRecordTime, false, false)},
    {"Mode0PauseInFront",
     With(Mode0(),
          [](SaveSituation& s) {
              // The file counts as a source only together with its count: the row after next sets
              // the flag alone and expects S::None.
              s.hasKeyFrameFile = true;
              s.keyFrameCount = 3;
          }),
     Plan(O::Write, C::None, P::None, S::KeyFrameFile, false, true, false, T::FirstRecordTime, true, true)},
    {"Mode0EmptyKeyFrameFileIsNoSource", With(Mode0(), [](SaveSituation& s) { s.hasKeyFrameFile = true; }),
     Plan(O::Write, C::None, P::None, S::None, false, false, false, T::FirstRecordTime, true, false)},
    {"Mode0SplitFilesBeforeThePause",
     With(Mode0(),
          [](SaveSituation& s) {
              // The same key-frame file with 3 frames as in Mode0PauseInFront, but queued split
              // files win: the source becomes S::None and splitAfter turns true.
              s.splitFilesQueued = true;
              s.hasKeyFrameFile = true;
              s.keyFrameCount = 3;
          }),
     Plan(O::Write, C::None, P::None, S::None, false, false, true, T::FirstRecordTime, true, true)},

    // Record modes 1 and 2 with pre-trigger content.
    {"Mode1RingContentBorrowed", Triggered(1),
     Plan(O::Write, C::Borrow, P::None, S::Carried, true, true, false, T::Argument, true, true)},
    {"Mode2RingContentJoinsCarried", With(Triggered(2), [](SaveSituation& s) { s.hasCarried = true; }),
     Plan(O::Write, C::Combine, P::None, S::Carried, true, true, false, T::Argument, true, true)},
    {"Mode2PauseAfterTheTriggerBehind",
     With(Triggered(2),
          [](SaveSituation& s) {
              // Ring content keeps its place as the source, so the pause goes behind it rather
              // than becoming the source itself.
              s.hasKeyFrameFile = true;
              s.keyFrameCount = 4;
          }),
     Plan(O::Write, C::Borrow, P::Behind, S::Carried, true, true, false, T::Argument, true, true)},
    {"Mode1NotSwitchedWaitsForTheNextSet",
     With(Triggered(1),
          [](SaveSituation& s) {
              // Without the switch there is no direct part to write yet. The ring content is still
              // borrowed and the pause goes into it, but ringContent and writes stay false because
              // this set writes nothing.
              s.switchedToDirect = false;
              s.hasKeyFrameFile = true;
              s.keyFrameCount = 4;
          }),
     Plan(O::WaitForNextSet, C::Borrow, P::Into, S::None, false, false, false, T::Argument, true, false)},

    // Record modes 1 and 2 without pre-trigger content.
    {"Mode2PauseWithoutRingContent",
     With(Triggered(2),
          [](SaveSituation& s) {
              // The ring file still exists but is empty, so the key-frame file takes over as the
              // source and the start moves to T::FirstDirectTime. A single key frame is enough.
              s.ringCount = 0;
              s.hasKeyFrameFile = true;
              s.keyFrameCount = 1;
          }),
     Plan(O::Write, C::None, P::None, S::KeyFrameFile, false, true, false, T::FirstDirectTime, true, true)},
    {"Mode1EmptyRingFileTakesWhatWasCarried", With(Triggered(1), [](SaveSituation& s) { s.ringCount = 0; }),
     Plan(O::Write, C::None, P::None, S::Carried, false, true, false, T::Argument, true, true)},
    {"Mode1EmptyRingFileNotSwitched",
     With(Triggered(1),
          [](SaveSituation& s) {
              // With 50 entries the same unswitched state would wait for the next set; with none
              // there is nothing to hand on, so the outcome is NothingSaved.
              s.ringCount = 0;
              s.switchedToDirect = false;
          }),
     Plan(O::NothingSaved, C::None, P::None, S::None, false, false, false, T::Argument, true, false)},
    {"Mode2RecordingDirectlyHasNoRingFile",
     With(Triggered(2),
          [](SaveSituation& s) {
              // No ring file at all differs from an empty one: the empty one still expects
              // S::Carried as its source, this one S::None.
              s.hasRingFile = false;
              s.ringCount = 0;
          }),
     Plan(O::Write, C::None, P::None, S::None, false, false, false, T::Argument, true, false)},
    {"Mode2RecordingDirectlyAppends",
     With(Triggered(2),
          [](SaveSituation& s) {
              s.hasRingFile = false;
              s.ringCount = 0;
              s.outputExists = true;
          }),
     Plan(O::Write, C::None, P::None, S::None, false, false, false, T::Argument, true, true)},
    {"Mode1WithoutATriggerSavesNothing", With(Triggered(1), [](SaveSituation& s) { s.triggered = false; }),
     Plan(O::NothingSaved, C::None, P::None, S::None, false, false, false, T::Argument, true, false)},
};

class SavePlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SavePlanTable, DecidesSourceStartAndCarriedContent) {
    const PlanCase& c = GetParam();
    const SavePlan p = PlanSave(c.situation);
    const SavePlan& e = c.expected;
    // Expectations rather than assertions, so a wrong plan shows each field that differs in one
    // run.
    EXPECT_EQ(p.outcome, e.outcome);
    EXPECT_EQ(p.carry, e.carry);
    EXPECT_EQ(p.pause, e.pause);
    EXPECT_EQ(p.source, e.source);
    EXPECT_EQ(p.ringContent, e.ringContent);
    EXPECT_EQ(p.fromKeyFrame, e.fromKeyFrame);
    EXPECT_EQ(p.splitAfter, e.splitAfter);
    EXPECT_EQ(p.start, e.start);
    EXPECT_EQ(p.reportTimes, e.reportTimes);
    EXPECT_EQ(p.writes, e.writes);
}

// The names become parts of the test names, so they must be unique within the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SavePlanTable, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The front of a newly created file: pre-trigger content wholly before the
// start, a stretch that begins with its own key frame, the previous
// recording's split files in front of a first frame that needs them.
struct FrontCase {
    const char* name;
    FrontFacts facts;
    FrontPlan expected;
};

void PrintTo(const FrontCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr FirstVideo kNone{};
constexpr FirstVideo kKeyFirst{true, true, 1};
// The third value matters as much as the key flag: in a created file, a dependent frame with 1
// calls for the split files in front, while one with 40 does not.
constexpr FirstVideo kDependentFirst{true, false, 1};
constexpr FirstVideo kDependentLater{true, false, 40};
constexpr FirstVideo kKeyLater{true, true, 30};

// Three arguments of one type in a row: the first video of the source read plainly, of the source
// read from its key frame, and of what follows the source. Swapping two compiles and tests another
// case.
FrontFacts Ring(FirstVideo plain, FirstVideo fromKey, FirstVideo next, bool created = true) {
    FrontFacts f;
    f.ringContent = true;
    f.hasSource = true;
    f.fromKeyFrame = true;
    f.hasVideoStream = true;
    f.startKnown = true;
    f.created = created;
    f.plain = plain;
    f.fromKey = fromKey;
    f.next = next;
    return f;
}

// With plain at 40 and dependent, reading must begin at the key frame; with plain itself a key
// frame at 30, fromKeyFrame turns false. When plain is kNone, next decides: a dependent frame
// keeps the source, a key frame or nothing drops it.
const FrontCase kFrontCases[] = {
    {"RingStretchFromItsKeyFrame", Ring(kDependentLater, kKeyLater, kNone), FrontPlan{false, true, false}},
    {"RingStretchBeginsWithAKeyFrame", Ring(kKeyLater, kKeyLater, kNone), FrontPlan{false, false, false}},
    {"AllBeforeTheStartAndTheDirectPartBeginsWithAKeyFrame", Ring(kNone, kKeyLater, kKeyLater),
     FrontPlan{true, true, false}},
    {"AllBeforeTheStartButTheDirectPartNeedsIt", Ring(kNone, kKeyLater, kDependentLater),
     FrontPlan{false, true, false}},
    {"NothingAtAllAfterTheStart", Ring(kNone, kKeyLater, kNone), FrontPlan{true, true, false}},
    {"SplitFilesInFrontOfTheRecordingsFirstFrame", Ring(kDependentFirst, kDependentFirst, kNone),
     FrontPlan{false, true, true}},
    {"NoSplitFilesWhenAppending", Ring(kDependentFirst, kDependentFirst, kNone, false),
     FrontPlan{false, true, false}},
    {"NoSplitFilesBeforeAKeyFrame", Ring(kKeyFirst, kKeyFirst, kNone), FrontPlan{false, false, false}},
    {"NoVideoStreamKeepsTheSource",
     [] {
         // Finding no video means nothing when there is no video stream, so the source stays,
         // whereas NothingAtAllAfterTheStart expects it to be dropped.
         FrontFacts f = Ring(kNone, kNone, kNone);
         f.hasVideoStream = false;
         return f;
     }(),
     FrontPlan{false, true, false}},
    {"DirectPartAloneNeedsTheSplitFiles",
     [] {
         // Built from the defaults instead of Ring, so no source is claimed and the first frame of
         // the direct part alone decides.
         FrontFacts f;
         f.created = true;
         f.next = kDependentFirst;
         return f;
     }(),
     FrontPlan{false, true, true}},
};

class SaveFrontTable : public ::testing::TestWithParam<FrontCase> {};

TEST_P(SaveFrontTable, DecidesWhatTheNewFileBeginsWith) {
    const FrontCase& c = GetParam();
    const FrontPlan p = PlanFront(c.facts);
    EXPECT_EQ(p.dropSource, c.expected.dropSource);
    EXPECT_EQ(p.fromKeyFrame, c.expected.fromKeyFrame);
    EXPECT_EQ(p.splitInFront, c.expected.splitInFront);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveFrontTable, ::testing::ValuesIn(kFrontCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SaveAdoption, RenamesOnlyALoneDecodableDirectFile) {
    struct Row {
        bool mayAdopt, single, startsDecodable, hasVideo, keyFramesKnown;
        Adoption expected;
    };
    // The flags rank in order: mayAdopt false gives None whatever the rest say, then single false
    // gives Copy. A start that cannot be decoded forces a copy only when there is video and its
    // key frames are known.
    const Row rows[] = {
        {false, true, true, true, true, Adoption::None},     // a final file exists
        {true, true, true, true, true, Adoption::Rename},    // the lone set
        {true, false, true, true, true, Adoption::Copy},     // other sets follow
        {true, true, false, true, true, Adoption::Copy},     // copied from its first key frame on
        {true, true, false, false, true, Adoption::Rename},  // audio only
        {true, true, false, true, false, Adoption::Rename},  // labels that tell no key frames
    };
    for (const Row& r : rows) {
        // The five flags print as digits in argument order, so 11011 in a failure points to the
        // fourth row.
        EXPECT_EQ(ChooseAdoption(r.mayAdopt, r.single, r.startsDecodable, r.hasVideo, r.keyFramesKnown),
                  r.expected)
            << r.mayAdopt << r.single << r.startsDecodable << r.hasVideo << r.keyFramesKnown;
    }
}

}  // namespace
