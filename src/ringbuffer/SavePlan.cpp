#include "ringbuffer/SavePlan.h"

SavePlan PlanSave(const SaveSituation& s) {
    SavePlan plan;
    const bool pauseHeld = s.hasKeyFrameFile && s.keyFrameCount > 0;
    if (s.recordMode == 0) {
        if (s.splitFilesQueued) {
            plan.splitAfter = true;
            plan.writes = true;
        } else if (pauseHeld) {
            plan.source = SaveSource::KeyFrameFile;
            plan.fromKeyFrame = true;
            plan.writes = true;
        }
        plan.start = SaveStart::FirstRecordTime;
        plan.reportTimes = !s.timesReportedLive;  // else reported while recording
    } else if (!s.triggered) {
        // The recording saw no trigger: nothing of it is saved.
        plan.outcome = SaveOutcome::NothingSaved;
        return plan;
    } else if (s.hasRingFile && s.ringCount != 0) {
        plan.carry = s.hasCarried ? RingCarry::Combine : RingCarry::Borrow;
        if (pauseHeld) {
            // A pause that ended on a dependent frame after the trigger: its
            // frames came after the ring-buffer content and follow it.
            plan.pause = s.switchedToDirect ? PauseContent::Behind : PauseContent::Into;
        }
        if (!s.switchedToDirect) {
            plan.outcome = SaveOutcome::WaitForNextSet;
            return plan;
        }
        // Read back to the key frame at or before the start in every record
        // mode, so that the file begins decodable.
        plan.source = SaveSource::Carried;
        plan.ringContent = true;
        plan.fromKeyFrame = true;
        plan.writes = true;
    } else if (pauseHeld) {
        plan.source = SaveSource::KeyFrameFile;
        plan.fromKeyFrame = true;
        plan.start = SaveStart::FirstDirectTime;
        plan.writes = true;
    } else if (s.hasRingFile) {
        if (!s.switchedToDirect) {
            plan.outcome = SaveOutcome::NothingSaved;
            return plan;
        }
        // What earlier sets carried, if anything.
        plan.source = SaveSource::Carried;
        plan.fromKeyFrame = true;
        plan.writes = true;
    }
    plan.writes = plan.writes || s.outputExists;
    return plan;
}

FrontPlan PlanFront(const FrontFacts& f) {
    FrontPlan plan;
    plan.fromKeyFrame = f.fromKeyFrame;
    bool hasSource = f.hasSource;
    if (f.ringContent && f.hasSource && f.hasVideoStream && f.startKnown) {
        if (!f.plain.found) {
            // Everything it holds lies before the start: needed only when
            // what follows begins with a frame that depends on it.
            if (!f.next.found || f.next.key) {
                plan.dropSource = true;
                hasSource = false;
            }
        } else if (f.plain.key) {
            // The stretch begins with its own key frame: nothing before it is
            // needed, a pause before it stays out.
            plan.fromKeyFrame = false;
        }
    }
    if (f.created) {
        // The carried split files go in front only when this file continues
        // from the switch without a gap (its first frame is the recording's
        // first) and that frame needs their key frame.
        const FirstVideo first = hasSource ? (plan.fromKeyFrame ? f.fromKey : f.plain) : f.next;
        if (first.found && !first.key && first.number == 1) {
            plan.splitInFront = true;
            plan.fromKeyFrame = true;
        }
    }
    return plan;
}

Adoption ChooseAdoption(bool mayAdopt, bool single, bool startsDecodable, bool hasVideoStream,
                        bool keyFramesKnown) {
    if (!mayAdopt) {
        return Adoption::None;
    }
    // A direct part whose video begins without a key frame is copied from its
    // first key frame on instead: the file must begin decodable.
    const bool decodable = startsDecodable || !hasVideoStream || !keyFramesKnown;
    return single && decodable ? Adoption::Rename : Adoption::Copy;
}
