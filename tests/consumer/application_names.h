// Names an application may well define for itself at global scope before it
// includes kvelta's headers: its own direction, orientation, nose, settings,
// filter... None of them may collide with a name of the library, whose value
// types without the KV / QPEX prefix live in namespace kvelta.
// (tests/consumer/CMakeLists.txt compiles this ahead of every installed
// header.)
#pragma once

#include <string>

enum Direction { Left, Right, Up, Down };
enum Orientation { Portrait, Landscape };
enum AxisEnum { AxisNone, AxisX, AxisY, AxisBoth };
enum IrisTrackingMode { BothEyes, OneEye };
enum EyeMovementType { Fixation, Saccade };
enum InterpretationBit { Joystick = 1, Cursor = 2 };
enum Event { Started, Stopped };
enum EngineOutput { OutputCursor, OutputBlink, OutputCount };
enum class FrameError { None, Corrupt };
enum class PositionsError { None, Outside };
enum class AnalyticsStatus { Idle, Sent };
enum class AnalyticsRequest { Ping };
enum { OrientationPortrait = 7, DirectionLeft = 8, TrackingLeftOnly = 9 };

struct Nose { float x, y; };
struct Settings { int verbosity; };
struct Filter { double gain; };
struct Vertex3D { double x, y, z; };
struct IrisData { int id; };
struct EyesData { int count; };
struct StripsData { int strips; };
struct EyeOpening { float millimetres; };
struct CirclesData { int circles; };
struct BlinkRecord { long when; };
struct SmoothInfo { bool on; };
struct PointWithVal { int value; };
struct DriftGuardCounts { int checks; };
struct DeviceInfo { const char* model; };
struct DeviceGeometry { int width; };
struct Initializer { int step; };
struct AnalyticsSettings { bool on; };
struct AnalyticsFacts { int facts; };
struct AnalyticsUsage { int uses; };
struct MovieRecording { int frames; };
struct MovieRecordingOptions { int fps; };
namespace recording { inline int frames() { return 0; } }
namespace analytics { inline int events() { return 0; } }
using EdgePoint = int;
using EdgePointList = int;

inline double Norm(double x, double y, double z) { return x + y + z; }
inline double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline int deviceCodeForModel(const std::string*) { return 0; }
inline const char* frameErrorText(int) { return ""; }
inline void stateInsert(int) {}
