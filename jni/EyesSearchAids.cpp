// EyesSearchAids: the eye search's process-wide state and the sub-pixel iris fit.
// See EyesSearchAids.h for what each piece represents.
#include "EyesSearchAids.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// ===========================================================================
// Eye-search state
// ===========================================================================

EyesData ReliableEyesData;
EyesData FromDetectEyesData;

int SearchFailureCountLeft = 0;
int SearchFailureCountRight = 0;
int countPerfect = 0;
int UnSyncTrackNumber = 0;
bool ExtremeMovement = false;
bool ExternSearch = false;
bool _separateEyesSearch = false;
bool HighAccuracy = true;
int betterEye = -1;
KVPoint_<float> FLeftDistToCornerDia;
KVPoint_<float> FRightDistToCornerDia;

bool NeedUpdate = false;
bool NeedUpdateLeft = true;
bool NeedUpdateRight = true;
int CountPerfectLeft = 0;
int CountPerfectRight = 0;
float DiameterMeanLeft = 0.0f;
float DiameterMeanRight = 0.0f;

float PrevLeftMeanUp = 0.0f;
float PrevLeftMeanDown = 0.0f;
float PrevRightMeanUp = 0.0f;
float PrevRightMeanDown = 0.0f;
float LastNormalLeftMeanUp = 0.0f;
float LastNormalLeftMeanDown = 0.0f;
float LastNormalRightMeanUp = 0.0f;
float LastNormalRightMeanDown = 0.0f;
unsigned char PrevThreeLeftUp[3] = {};
unsigned char PrevThreeLeftDown[3] = {};
unsigned char PrevThreeRightUp[3] = {};
unsigned char PrevThreeRightDown[3] = {};
float MeanThreeLeft = 0.0f;
float MeanThreeRight = 0.0f;
int BlinksCount = 0;
int BlinksCountUnrestricted = 0;
bool fallMode = false;
int countFromEndMode = 0;
bool lookingDownBlink = false;
bool endBlinkSuspicion = false;
bool NormalStateLeft = true;
bool NormalStateRight = true;
int goodLeftApperture = 0;
int goodRightApperture = 0;
std::vector<float> LeftMeanUpBrightnessInBlink;
std::vector<float> RightMeanUpBrightnessInBlink;

float DiameterArrayLeft[4] = {};
float DiameterArrayRight[4] = {};
int countPerfectEyeDis = 0;
float countPerfectDiaLeft = 0.0f;
float countPerfectDiaRight = 0.0f;

float LeftIrisGrade = 0.0f;
float RightIrisGrade = 0.0f;
KVRect_<int> GlaringRegionFrameLeft;
KVRect_<int> GlaringRegionFrameRight;
double TimeArray[10] = {};
cv::Point_<float> LeftReference;
cv::Point_<float> RightReference;
KVPoint_<float> DrawPoint;
float diffsValuesLeft = 0.0f;
float diffsValuesRight = 0.0f;
bool LeftTemplate = false;
bool RightTemplate = false;
int debug_Aperture = 0;

cv::Point_<float> LeftUpperEyeLid;
cv::Point_<float> LeftLowerEyeLid;
cv::Point_<float> RightUpperEyeLid;
cv::Point_<float> RightLowerEyeLid;

std::vector<cv::Point_<float>> LeftEdgePoints;
std::vector<cv::Point_<float>> RightEdgePoints;
float IrisEllipseParamLeft[5] = {};
float IrisEllipseParamRight[5] = {};

int iris_accurate_mode = 0;
unsigned char CompCheckArray[kCompCheckArraySize] = {};

void SetExtremeMovement(bool on) {
    UnSyncTrackNumber = 0;
    PrevLeftMeanUp = 0.0f;
    PrevRightMeanUp = 0.0f;
    PrevLeftMeanDown = 0.0f;
    PrevRightMeanDown = 0.0f;
    MeanThreeLeft = 0.0f;
    MeanThreeRight = 0.0f;
    NormalStateLeft = true;
    NormalStateRight = true;
    BlinksCount = 0;
    BlinksCountUnrestricted = 0;
    fallMode = false;
    countFromEndMode = 0;
    lookingDownBlink = false;
    ExtremeMovement = on;
    ExternSearch = on;
}

void SetAcuuracyIrisSearch(bool on) { HighAccuracy = on; }

void setReliableEyesData(const EyesData& eyes) { ReliableEyesData = eyes; }

void initEyesSearchAids(bool separate) { _separateEyesSearch = separate; }

void reportNeedUpdate(bool need) { NeedUpdate = need; }

bool getNeedUpdate() { return NeedUpdate; }

void setFailerCount() {
    SearchFailureCountLeft = 0;
    SearchFailureCountRight = 0;
}

void StopIrisSearch() {}

int compare_function(const void* a, const void* b) {
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    return (x > y) - (x < y);
}

void setValuesForTracking(const unsigned char* source, KVSize_<int> sourceSize,
                          KVPoint_<float> centre, unsigned char* target, KVSize_<int> window) {
    if (source == nullptr || target == nullptr || sourceSize.width <= 0 || sourceSize.height <= 0 ||
        window.width <= 0 || window.height <= 0) {
        return;
    }
    const int originX = static_cast<int>(centre.x - static_cast<float>(window.width / 2));
    const int originY = static_cast<int>(centre.y - static_cast<float>(window.height / 2));
    for (int row = 0; row < window.height; ++row) {
        unsigned char* out = target + static_cast<size_t>(row) * window.width;
        const int sy = originY + row;
        if (sy < 0 || sy >= sourceSize.height) {
            std::memset(out, 0, static_cast<size_t>(window.width));
            continue;
        }
        const unsigned char* in = source + static_cast<size_t>(sy) * sourceSize.width;
        for (int col = 0; col < window.width; ++col) {
            const int sx = originX + col;
            out[col] = (sx >= 0 && sx < sourceSize.width) ? in[sx] : 0;
        }
    }
}

void SaveEyesForObserve(yCbCr_<unsigned char>**, int, int) {}
void SaveEyesForObserveRegion(yCbCr_<unsigned char>**, KVRect_<int>) {}
void SaveImage1Channel(unsigned char*, KVSize_<int>, KVRect_<int>) {}
void cvSaveImageYUV(cv::Mat) {}
void cvSaveYUVSeq(cv::Mat, FILE*) {}
void cvSaveRGBSeq(cv::Mat, FILE*) {}
void writeMatToFile(cv::Mat&, const char*) {}
