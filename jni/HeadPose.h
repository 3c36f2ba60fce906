// HeadPose: head pose from the head-sticker marks, the eyeball centres and
// the point of gaze, run while head-sticker tracking is active.
//
// While head-sticker tracking is active the three marks of the sticker (left,
// right, upper) are matched, frame after frame, to a fixed model triangle: a
// Newton iteration solves the head's rotation since the previous frame with
// the depths of the three marks. The eyeball centres, placed at the start
// relative to the left mark, turn with the head and give each eye's point of
// gaze on the camera plane.
//
// Camera model: (w, h) = Settings::frameDimensions, image points are offsets
// p from c = (w/2 - 0.5, h/2 - 0.5) (halves in integer division),
// s = tan(fov.x / 2) / w, focal length f = 1 / (2 s); a mark at offset p and
// depth d (cm) is the point (2 s d p.x, 2 s d p.y, d): x right, y down, z away
// from the camera.
//
// State: file-level, frame thread only (declared below for the tests).
// Failures: a frame whose marks are not all measured, or whose solve turns
// non-finite, is a failed frame: the last good pose stays and nothing is
// written.
#pragma once

#include "global.h"

#include <opencv2/core.hpp>

#include <vector>

// A rotation (angle in radians about a unit axis) and the marks' 3-D points
// in the order left, right, upper.
struct ObjectRotationData {
    float angle{};
    KVPoint3D_<float> axis;
    std::vector<KVPoint3D_<float>> points;
};

// Writes the solvers' diagnostic lines to the standard output (off by default).
extern bool head_pose_debug_output;

// Process-wide head-pose state.
extern KVPoint3D_<float> u12, u23;  // model vectors P0 - P1 and P1 - P2, current orientation
extern ObjectRotationData last_head_rotation;
extern KVQuaternion_<float> last_quaternion;
extern KVQuaternion_<float> combine_quaternion;  // rotation since the initial pose
extern int count_quaternion_calc_fails;
extern KVPoint3D_<float> v_p_left_eb_left, v_p_left_eb_right;  // left mark -> eyeball centres
extern std::vector<float> left_iris_diameters, right_iris_diameters;
extern bool collect_left_calibration_data, collect_right_calibration_data;
extern KVPoint_<float> left_iris_move_sum, right_iris_move_sum;
extern KVPoint_<float> prev_left_iris, prev_right_iris;
extern TLUpdate prev_tlUpdate;
extern KVPoint_<float> first_left_iris, first_right_iris;
extern float first_left_iris_diameter, first_right_iris_diameter;

// Starts head-pose tracking from the detection frame's update (its circle
// marks and eyes): iris-diameter collection, initial pose, eyeball placement.
// False when the marks give no usable pose: the state is not started, and a
// pose of an earlier track is dropped, so that ILHeadPOSEUpdate refuses the
// frames until the next start.
bool ILHeadPOSEinit(TLUpdate tl);
// One tracked frame: solves the rotation, turns the model and the eyeballs,
// writes il's left and right point of gaze (cm on the camera plane). False
// for a failed frame (no init yet, a mark not measured, a non-finite solve):
// the state and il stay as they were.
bool ILHeadPOSEUpdate(TLUpdate tl, ILUpdate& il);
// Initial pose and eyeball placement; false (nothing changed) when the marks
// give no usable pose.
bool calcInitialGazeData(TLUpdate tl);
// One step of the iris-diameter collection that refines the initial
// placement; true when there is nothing (more) to collect.
bool insertDataForCalibration(TLUpdate tl);

// The solver (mode 1 unit quaternion, 2 half-angle tangent and unit axis, 3
// tangent vector). `points` are the marks' image offsets; `iterations` is 1
// when the first step met the stop rule, maxSteps + 1 when the budget ran
// out. False when it stopped on a non-finite value: `result` then holds the
// last finite vector.
bool calcHeadRotation(KVPoint3D_<float> u12v, KVPoint3D_<float> u23v, std::vector<KVPoint_<float>> points,
                      ObjectRotationData initial, float s, int mode, int maxSteps, ObjectRotationData& result,
                      int& iterations);
// Residuals (7 x 1) and exact Jacobian (7 x 7) at x (7 x 1, float).
void ILfillMatrices(KVPoint3D_<float> u12v, KVPoint3D_<float> u23v, const std::vector<KVPoint_<float>>& points,
                    const cv::Mat& x, float s, int mode, cv::Mat& F, cv::Mat& J);
// The three equations of one model vector: k = 0 for u12 (points 0, 1), 1
// for u23 (points 1, 2); F 3 x 1, J 3 x (4 + number of points).
void fillMatricesOneVector(KVPoint3D_<float> u, const std::vector<KVPoint_<float>>& points, const cv::Mat& x, int k,
                           float s, int mode, cv::Mat& F, cv::Mat& J);
// out = the 3-D points of the image offsets at the depths of the same index.
void calcPointsPosition(const std::vector<KVPoint_<float>>& points, const std::vector<float>& depths, float s,
                        std::vector<KVPoint3D_<float>>& out);

// Eyeball centre from an iris image offset, its diameter (pixels) and the
// focal length (pixels): the iris seen that large, one eyeball radius further
// along its camera ray.
void calcEyeBallCenterUsingIrisSize(KVPoint_<float> iris, float irisDiameter, float f, KVPoint3D_<float>& centre);
// Where the line from the eyeball centre through the iris (the nearer meeting
// of the iris ray with the eyeball, or the ray's point nearest the centre)
// meets the camera plane z = 0. False, leaving pointOfGaze, when that line is
// parallel to the plane or not finite.
bool calcPointOfGazeFromEyeBallCenterAndIrisPosition(KVPoint3D_<float> eyeball, KVPoint_<float> iris,
                                                    KVPoint_<float>& pointOfGaze);
// Appends two 1 x 3 calibration rows (x, then y) for a calibration solver
// (nothing in the pipeline solves one).
void insertRowsToIDEBRCalibrationMatrix(KVPoint_<float> p1, KVPoint3D_<float> a, KVPoint_<float> p2,
                                        KVPoint3D_<float> b, float k, KVQuaternion_<float> q, float f, cv::Mat& rows);
// Reserved; does nothing.
void calcMiddleEyeBallUsingStickVector();
