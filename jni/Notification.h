// Notification: the alert logic.
//
// WHAT THIS MODULE REPRESENTS
//   Turns the outcome of each detection attempt and the motion of the device
//   into integer codes that a host polls to tell the user what to change: too
//   dark, too bright, light from behind, no face, eyes not usable, one eye
//   lost, an eye corner missing, eyes narrowed, device moving. Its outputs are
//   three process-wide codes (detection, tracking, loss), read through the
//   getters below (the core's QPEXgetDetectType / QPEXgetTrackType /
//   QPEXgetLostType forward to them).
//
// STATE
//   The switch `ActivateNotification` (false at start; callers test it before
//   every call into this module), the three codes (0 at start), the frame size
//   and back-light threshold set by NotificationInit, and two 120-sample
//   windows of absolute gyro rates with their running sums. The codes keep
//   their values until a call sets them again; clearing the switch does not
//   reset them.
//
// THREAD SAFETY
//   No locks. The detection rules and the loss call run on the frame thread;
//   the gyro test runs on whichever thread delivers motion samples. The two
//   sides write different codes and share only the switch, which they read.
//
// DETECTION CODES (NotificationGetDetectType)
//   0 no attempt evaluated yet; 1 face and eyes found, nothing to report;
//   4 eyes narrowed (opening 0.3..0.5 iris diameters); 5 eyes found, light from
//   behind; 6 no face, lighting normal; 7 no face, too dark; 8 no face, too
//   bright; 9 no face, light from behind; 10 eyes not usable (left iris
//   missing, iris under 22 px, or opening under 0.3 diameters); 11 as 10 with
//   only the left eye lost; 12 as 10 with only the right eye lost; 14 left
//   inner-corner anchor missing.
#pragma once

#include "global.h"

#include <array>

// The alert switch: set and cleared by QPEXsetNote; false at start.
extern bool ActivateNotification;

// The lighting state of one detection image.
struct NoteState {
    int lightLevel{};  // 0 normal, 1 dark (sample mean < 60), 2 bright (mean > 200)
    bool backlight{};  // strong dark and strong bright areas at once
};

// Statistics of the cross of sample lines (three rows and three columns).
struct NoteSampleStats {
    float mean{};
    int min{};
    int max{};
    int count{};  // samples taken
};

// --- Called by the pipeline --------------------------------------------------

// FrameSize := Settings::frameDimensions; the back-light threshold
// ((H / 240) * 600 * W) / 320 in integers; distance limits 55 and 30 cm.
// Codes and gyro windows are not touched.
void NotificationInit();
// Sets the detection code from one detection attempt. `pixels` is the grey
// detection image of (FrameSize / step) pixels, rows packed (null: the
// lighting counts as normal); `kind` 1 face found, 2 eye pair found, -1
// nothing; `face` the face rectangle in frame pixels, (0, 0, 0, 0) when none.
void NotificationDetect(const unsigned char* pixels, int step, int kind, EyesData eyes, KVRect_<int> face);
// First attempt while the switch is set; changes no code.
void NotificationFirstGrab(const unsigned char* pixels);
// Every attempt; changes no code.
void NotificationCountDetect();
// A declared track loss: the loss code becomes 0 (its only value).
void NotificationTrackLost();
// One motion sample: rotation rates around the device's x and y axes. The
// tracking code becomes 1 for the sample whose 120-sample window of absolute
// rates sums above 18 on either axis (the windows then restart empty), else 0.
void NotificationGyroStability(double rateX, double rateY);
void NotificationEnd();    // nothing
void NotificationReset();  // nothing

// --- Not called by the pipeline (nor exported) ---------------------------------

void NotificationSetMaxDistance(float cm);
void NotificationSetMinDistance(float cm);
// The gyro test with the threshold 10 in place of 18.
void NotificationGyroStabilityArk(double rateX, double rateY);
// The same kind of test on frame-to-frame movement in pixels over 60-frame
// windows, threshold 60 * d / 17 with d the eye distance of the last detected
// pair with usable eyes: tracking code 2 when either window exceeds it, else 0.
void NotificationFrameStability(int dx, int dy);
// The smallest and largest of the first W * H bytes (the size of
// NotificationInit); (0, 0) for a null image.
std::array<int, 2> MinMaxValue(const unsigned char* pixels);
// Always 0.
float Variance(const float* values, int n);

// --- Steps (callable on their own) --------------------------------------------

// The lighting state of a detection image; `rect` is the face in frame pixels
// ((0, 0, 0, 0): the whole image). Samples outside the image are skipped.
NoteState NotificationState(const unsigned char* pixels, int step, KVRect_<int> rect);
// Mean, min and max over the cross of sample lines through `rect` (see NotificationState).
NoteSampleStats MeanAndMinMax(const unsigned char* pixels, int step, KVRect_<int> rect);
// Back light: the largest count among bins 0..19 and among bins 236..255 both
// exceed the count of bin 125 by more than the back-light threshold. The image
// is width x height bytes, rows packed.
bool calcBackLightValues(const unsigned char* pixels, int width, int height);
// The eye rules for an attempt that found a face or eye pair (first match wins).
int NotificationDetectEyes(const EyesData& eyes, const NoteState& light);

// --- Codes and derived values --------------------------------------------------

int NotificationGetDetectType();
int NotificationGetTrackType();
int NotificationGetLostType();
int NotificationGetHistDiffTH();
KVSize_<int> NotificationGetFrameSize();
float NotificationGetMaxDistance();
float NotificationGetMinDistance();
