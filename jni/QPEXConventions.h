// QPEXConventions: how the library names eyes, which coordinates and units its
// values are in, and the named values its records carry.
//
// LEFT AND RIGHT
//   "Left" is, in every record, getter and callback of the library, the eye on
//   the left of the core's upright view (the oriented view below). Every
//   orientation shows the camera frame as a mirror image, so for a camera that
//   faces the person (a front camera, a webcam) the library's left eye is the
//   person's own left eye. In the frame the host hands in, that eye is the one
//   with the larger x in orientation 4 (the frame is mirrored left to right).
//   A portrait picture is made a landscape frame by a quarter turn, as a
//   phone's sensor lies against the upright picture (a turn, not a
//   reflection; the host layer turns it counter-clockwise,
//   platform/CameraFrame.h): orientation 1 then shows it upright and
//   mirrored, and the same eye of the person is "left" for every shape of
//   input. A frame made by transposing a portrait picture is a reflection of
//   it, whose view is not mirrored: its "left" is the person's right eye.
//   The tools' JSON follows the library: its `left` is the library's left.
//
// THE FRAME, THE UPRIGHT VIEW AND THE DISPLAY
//   - Frame pixels: the pixels of the NV12 buffer the host hands QPEXProcess
//     (width W the longer side, height H): x the column 0..W-1, y the row
//     0..H-1, pixel centres at whole numbers. The eye record (QPEXEyes.h, in
//     every QPEXUpdate and in the engine's data callback) and the one-frame
//     functions (QPEXDetect.h) give positions in these pixels, whatever the
//     orientation. An engine whose camera is a portrait video file or folder
//     of pictures (which its controller turns into landscape frames) delivers
//     the eye record in the pixels of the file's pictures instead, with their
//     portrait width and height in the record: the pixels the host gave.
//   - View pixels: the oriented ("virtual") frame the stages work in, the
//     frame turned upright for the device orientation o (1..4). Pixel (vx, vy)
//     of the view is frame pixel (x, y):
//         o = 1: (vy, vx)                o = 3: (W-1-vy, H-1-vx)   view H x W
//         o = 2: (vx, H-1-vy)            o = 4: (W-1-vx, vy)       view W x H
//     so 1 shows the frame transposed, 2 mirrored top to bottom, 3 transposed
//     and turned half round, 4 mirrored left to right. The debug getters
//     (QPEXDebug.h), QPEXResult's nose and head centre, the engine's
//     startWithPositions rectangles and its head position are in view pixels.
//   - Display points: the view scaled to the display window given to QPEXInit
//     (display width / view width across, display height / view height down),
//     so they follow the view, mirroring included. QPEXResult's `...OnDisplay`
//     fields, leftIris / rightIris, the cursor and the points of gaze are
//     display points.
//
// UNITS OF DISTANCES
//   - QPEXResult::eyeDistanceCm (the tools' `eye_distance_cm`): the
//     interpreter's distance between the eyes in centimetres; -1 marks it as
//     not measured (which it is on every frame today).
//   - KVeltaEngine::getDistance(): the distance of the face from the camera in
//     centimetres, f x 1.2 / iris diameter (f the focal length in pixels, the
//     iris taken as 1.2 cm across); 0 while no iris diameter is known.
//   - Head movement, absolute position, iris movement: centimetres (y up).
//   - Iris diameters, eye distances in pixels (`irisSize`, the eye record's
//     `diameter`, the tools' `eye_distance_px`): pixels of the frame.
//
// STATE CODES
//   Two sets, kept as they are: the status change of a frame
//   (QPEXStatusChange, QPEX.h: 1 lost, 2 detected, 3 failed) and the code of
//   the engine's state callback (KVStateCode, KVeltaDelegate.h: 1 detected,
//   2 failed, 3 lost).
//
// STATE
//   None: constants.
#pragma once

// The position of an eye that has none. The interpreter writes it, unscaled,
// into the result's per-eye display points (QPEXResult::leftIris, rightIris)
// and frame positions (leftIrisPosition, rightIrisPosition) when the eye's
// status is QPEXIrisLost; no scaling or mirroring is applied to it, so a host
// compares with it exactly. The eye record carries a flag instead
// (QPEXEye::hasCentre).
constexpr float kQPEXNoEye = -99.0f;

// The per-eye iris status of a frame (QPEXResult::leftIrisStatus, the eye
// record's `status`, KVFrameData::leftStatus).
enum QPEXIrisStatus : int {
    QPEXIrisLost = -1,    // not found: no usable eye this frame
    QPEXIrisClosed = 0,   // found closed (or unusable this frame)
    QPEXIrisFound = 1,    // found by the iris search
    QPEXIrisFitted = 2,   // found, and the edge fit accepted
    QPEXIrisPlaced = 3,   // found, fitted, and the position confirmed
};
