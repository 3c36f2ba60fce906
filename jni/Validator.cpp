// Validator: sliding windows of bad frames per eye and the loss rule.
#include "Validator.h"

#include "Notification.h"

#include <algorithm>

namespace {

int leftBadResult[VL_WINDOW]{};
int rightBadResult[VL_WINDOW]{};
int badValueCount = 0;       // ones in leftBadResult
int rightBadValueCount = 0;  // ones in rightBadResult
const int zeros[VL_WINDOW]{};
int amountOfBadValues = VL_BAD_LIMIT_BOTH;
int analyzeTrackerCount = 0;
VLUpdate vlupdate;

// Drops the oldest entry of the window, appends `bad` as the newest and keeps
// `count` equal to the number of ones.
void pushWindow(int (&window)[VL_WINDOW], int& count, bool bad) {
    count -= window[0];
    std::copy(window + 1, window + VL_WINDOW, window);
    window[VL_WINDOW - 1] = bad ? 1 : 0;
    count += window[VL_WINDOW - 1];
}

// An eye lost outside a blink. Closed eyes and every frame of a blink are good.
bool isBadFrame(int status, int blinkState) { return status == -1 && blinkState == 0; }

int lossLimit(int badEyeState, IrisTrackingMode mode) {
    const bool oneEye = mode == TrackingLeftOnly || mode == TrackingRightOnly;
    return (badEyeState > 0 || oneEye) ? VL_BAD_LIMIT_ONE : VL_BAD_LIMIT_BOTH;
}

void clearWindows() {
    std::copy(zeros, zeros + VL_WINDOW, leftBadResult);
    std::copy(zeros, zeros + VL_WINDOW, rightBadResult);
    badValueCount = 0;
    rightBadValueCount = 0;
}

}  // namespace

VLUpdate VLanalyzeTrackerUpdate(TLUpdate update, int badEyeState, IrisTrackingMode mode) {
    vlupdate = VLUpdate();
    amountOfBadValues = lossLimit(badEyeState, mode);

    const int blinkState = update.blink.blinkState;
    pushWindow(leftBadResult, badValueCount, isBadFrame(update.leftIrisStatus, blinkState));
    pushWindow(rightBadResult, rightBadValueCount, isBadFrame(update.rightIrisStatus, blinkState));

    const bool bothReachedLimit = badValueCount >= amountOfBadValues && rightBadValueCount >= amountOfBadValues;
    const bool bothAllBad = badValueCount == VL_WINDOW && rightBadValueCount == VL_WINDOW;
    if (bothReachedLimit || bothAllBad) {
        vlupdate.lost = 1;
        clearWindows();
        if (ActivateNotification) NotificationTrackLost();
    }

    ++analyzeTrackerCount;
    return vlupdate;
}

void VLreset() { analyzeTrackerCount = 0; }

void VLstartSession() {
    clearWindows();
    amountOfBadValues = VL_BAD_LIMIT_BOTH;
    analyzeTrackerCount = 0;
    vlupdate = VLUpdate();
}

int VLgetAnalyzeCount() { return analyzeTrackerCount; }

int VLgetBadCount(WhichEye eye) { return eye == WhichEyeLeft ? badValueCount : rightBadValueCount; }
