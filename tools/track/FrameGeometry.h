// How kvelta-track turns an input frame into the camera frame the core sees,
// and how the core's positions come back to the input frame.
//
// Three steps, each invertible:
//   1. Digital zoom Z >= 1: the centre 1/Z of the frame, scaled back to the
//      frame size (a phone's front camera at arm's length frames a face
//      about this way). Pixel centres at integers; c = ((w-1)/2, (h-1)/2):
//        zoomed = c + Z (original - c).
//   2. Camera layout: the core takes a landscape frame (width >= height) with
//      even sides, so an odd last row or column is cut off and a portrait
//      picture is turned a quarter turn counter-clockwise (orientation 1 then
//      shows it upright, mirrored as a landscape picture in orientation 4).
//   3. Orientation o (1..4): a point (vx, vy) of the oriented ("virtual")
//      frame the core works in is a pixel of the camera frame as the frame
//      store turns it for o.
// Steps 2 and 3 and the NV12 buffer the core receives are the host layer's
// (platform/CameraFrame.h), shared with its frame sources and the tests.
// The default orientation keeps an upright face upright: 4 for a landscape
// frame (the view mirrored, as a front camera shows it), 1 for a portrait one.
#pragma once

#include <opencv2/core.hpp>

namespace kvtrack {

// Step 1.
class ZoomMap {
public:
    ZoomMap() = default;
    ZoomMap(cv::Size frameSize, double zoom);

    double zoom() const { return zoom_; }
    cv::Point2d toZoomed(cv::Point2d original) const;
    cv::Point2d toOriginal(cv::Point2d zoomed) const;
    double lengthToOriginal(double zoomedLength) const { return zoomedLength / zoom_; }
    // The zoomed frame (bilinear, edges replicated); the frame itself for zoom 1.
    cv::Mat apply(const cv::Mat& frame) const;
    // The same, zoomed into `out` (kept when it already has the size).
    cv::Mat apply(const cv::Mat& frame, cv::Mat& out) const;

private:
    cv::Point2d centre_;
    double zoom_ = 1.0;
};

// The orientation kvelta-track uses when none is given.
int defaultOrientation(cv::Size frameSize);

// Steps 2 and 3 for frames of one size.
class CameraLayout {
public:
    CameraLayout() = default;
    // `pictureSize` is the input frame's size; `orientation` 1..4.
    CameraLayout(cv::Size pictureSize, int orientation);

    int orientation() const { return orientation_; }
    // The input frame's size the layout is for.
    cv::Size pictureSize() const { return picture_; }
    // The camera frame's size (landscape, even sides); empty when the picture
    // is too small to give one.
    cv::Size cameraSize() const { return {W_, H_}; }
    // The camera frame of a picture of the layout's size (BGR, continuous).
    cv::Mat cameraFrame(const cv::Mat& picture) const;
    // The same pixels without a copy where none is needed: a view of the
    // picture (any row stride), or for a portrait picture its turn into
    // `turned`, the caller's working image, kept when it has the size.
    cv::Mat cameraFrame(const cv::Mat& picture, cv::Mat& turned) const;
    // A point of the oriented frame in picture pixels.
    cv::Point2d virtualToPicture(cv::Point2d v) const;
    // A point of the camera frame in picture pixels.
    cv::Point2d cameraToPicture(cv::Point2d c) const;
    // The inverse (for tests and for drawing into the core's view).
    cv::Point2d pictureToVirtual(cv::Point2d p) const;

private:
    cv::Size picture_;
    int orientation_ = 4;
    int W_ = 0;
    int H_ = 0;
};

// The working images of FrameMapping::cameraFrame for a caller that lays
// out frame after frame: kept from one call to the next and written over,
// so that no frame of memory is taken anew for every frame.
struct CameraFrameWork {
    cv::Mat zoomed;
    cv::Mat turned;
};

// The whole way back: a position of the core's oriented frame in pixels of
// the input frame.
class FrameMapping {
public:
    FrameMapping() = default;
    FrameMapping(cv::Size pictureSize, int orientation, double zoom)
        : zoom_(pictureSize, zoom), layout_(pictureSize, orientation) {}

    const ZoomMap& zoom() const { return zoom_; }
    const CameraLayout& layout() const { return layout_; }

    cv::Point2d toOriginal(cv::Point2d virtualPoint) const {
        return zoom_.toOriginal(layout_.virtualToPicture(virtualPoint));
    }
    cv::Point2d toVirtual(cv::Point2d original) const {
        return layout_.pictureToVirtual(zoom_.toZoomed(original));
    }
    // A point of the camera frame the core received (its pixels: the core's
    // frame pixels) in pixels of the input frame.
    cv::Point2d cameraToOriginal(cv::Point2d cameraPoint) const {
        return zoom_.toOriginal(layout_.cameraToPicture(cameraPoint));
    }
    double lengthToOriginal(double virtualLength) const { return zoom_.lengthToOriginal(virtualLength); }
    // A rectangle of the oriented frame (x, y, width, height, pixels
    // x..x+width-1) as the rectangle of input pixels covering its corners.
    cv::Rect2d rectToOriginal(const cv::Rect2d& virtualRect) const;
    // The same for a rectangle of the camera frame.
    cv::Rect2d cameraRectToOriginal(const cv::Rect2d& cameraRect) const;
    // The camera frame the core receives for an input frame.
    cv::Mat cameraFrame(const cv::Mat& picture) const { return layout_.cameraFrame(zoom_.apply(picture)); }
    // The same pixels, made in `work` where they are not a view of the
    // picture's (any row stride).
    cv::Mat cameraFrame(const cv::Mat& picture, CameraFrameWork& work) const {
        return layout_.cameraFrame(zoom_.apply(picture, work.zoomed), work.turned);
    }

private:
    ZoomMap zoom_;
    CameraLayout layout_;
};

}  // namespace kvtrack
