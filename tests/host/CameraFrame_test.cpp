// The frame a host hands the core, made from a BGR picture: NV12 bytes of
// known colours in their places, sizes without an NV12 frame refused, the
// decoding the frame store does, the camera layout of a picture, and the turn
// of each orientation, both ways and as the frame store itself reads it.
#include "platform/CameraFrame.h"

#include "Serializer.h"
#include "Settings.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kvelta::platform;

// --- Pixels ------------------------------------------------------------------

struct KnownColour {
    const char* name;
    cv::Vec3b bgr;
    uint8_t y, cb, cr;  // BT.601, video range
};

const KnownColour kColours[] = {
    {"white", {255, 255, 255}, 235, 128, 128}, {"black", {0, 0, 0}, 16, 128, 128},
    {"red", {0, 0, 255}, 82, 90, 240},         {"green", {0, 255, 0}, 145, 54, 34},
    {"blue", {255, 0, 0}, 41, 240, 110},       {"grey", {128, 128, 128}, 126, 128, 128},
};

TEST(CameraFrameNv12, KnownColoursLandInTheirPlanes) {
    // Two 2 x 2 blocks side by side: the luma plane row by row, then one row
    // of chroma pairs, Cb before Cr, left block first.
    for (const KnownColour& a : kColours) {
        for (const KnownColour& b : kColours) {
            cv::Mat bgr(2, 4, CV_8UC3);
            bgr.colRange(0, 2).setTo(cv::Scalar(a.bgr[0], a.bgr[1], a.bgr[2]));
            bgr.colRange(2, 4).setTo(cv::Scalar(b.bgr[0], b.bgr[1], b.bgr[2]));
            std::vector<uint8_t> nv12;
            ASSERT_TRUE(bgrToNv12(bgr, nv12));
            const std::vector<uint8_t> expected = {a.y,  a.y,  b.y,  b.y,  a.y,  a.y,
                                                   b.y,  b.y,  a.cb, a.cr, b.cb, b.cr};
            EXPECT_EQ(nv12, expected) << a.name << " | " << b.name;
        }
    }
}

TEST(CameraFrameNv12, ABlocksChromaIsItsTopLeftPixels) {
    // The conversion takes each 2 x 2 block's chroma from its top-left pixel
    // (no average): the rounding every frame of the pipeline was made with.
    const cv::Vec3b blue(255, 0, 0);
    for (int corner = 0; corner < 4; ++corner) {
        cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar::all(0));
        bgr.at<cv::Vec3b>(corner / 2, corner % 2) = blue;
        std::vector<uint8_t> nv12;
        ASSERT_TRUE(bgrToNv12(bgr, nv12));
        ASSERT_EQ(nv12.size(), 6u);
        const bool topLeft = corner == 0;
        EXPECT_EQ(nv12[4], topLeft ? 240 : 128) << "blue at corner " << corner;
        EXPECT_EQ(nv12[5], topLeft ? 110 : 128) << "blue at corner " << corner;
        EXPECT_EQ(nv12[static_cast<std::size_t>(corner)], 41);
    }
}

TEST(CameraFrameNv12, AStridedViewGivesTheBytesOfItsCopyIntoAReusedBuffer) {
    cv::Mat big(51, 71, CV_8UC3);
    cv::randu(big, cv::Scalar::all(0), cv::Scalar::all(256));
    const cv::Mat view = big(cv::Rect(3, 5, 64, 44));
    ASSERT_FALSE(view.isContinuous());
    std::vector<uint8_t> fromView(7, 1);  // a reused buffer of another size is resized
    std::vector<uint8_t> fromCopy;
    ASSERT_TRUE(bgrToNv12(view, fromView));
    ASSERT_TRUE(bgrToNv12(view.clone(), fromCopy));
    EXPECT_EQ(fromView.size(), nv12Size(64, 44));
    EXPECT_EQ(fromView, fromCopy);
}

TEST(CameraFrameNv12, SizesWithoutAnNv12FrameAreRefused) {
    const struct {
        const char* what;
        cv::Mat image;
    } refused[] = {
        {"empty", cv::Mat()},
        {"odd width", cv::Mat(4, 5, CV_8UC3, cv::Scalar::all(9))},
        {"odd height", cv::Mat(5, 4, CV_8UC3, cv::Scalar::all(9))},
        {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(9))},
        {"grey", cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(9))},
        {"BGRA", cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(9))},
        {"16-bit", cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(9))},
    };
    for (const auto& c : refused) {
        std::vector<uint8_t> out(10, 3);
        EXPECT_FALSE(bgrToNv12(c.image, out)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
    const struct {
        int width, height;
        std::size_t bytes;
    } sizes[] = {{4, 2, 12}, {640, 480, 460800}, {5, 4, 0}, {4, 5, 0}, {0, 4, 0}, {-2, 4, 0}, {2, -2, 0}};
    const std::vector<uint8_t> buffer(64, 128);
    for (const auto& s : sizes) {
        EXPECT_EQ(nv12Size(s.width, s.height), s.bytes) << s.width << "x" << s.height;
        if (s.bytes == 0) {
            EXPECT_TRUE(nv12ToBgr(buffer.data(), s.width, s.height).empty()) << s.width << "x" << s.height;
        }
    }
    EXPECT_TRUE(nv12ToBgr(nullptr, 4, 2).empty());
    // Heights whose buffer rows (height x 3/2) leave an int: refused before
    // anything is computed with them or read.
    for (const int height : {1431655766, 2147483646}) {
        EXPECT_TRUE(nv12ToBgr(buffer.data(), 2, height).empty()) << height;
    }
    // The even part of an odd picture is a view of its top-left pixels.
    const cv::Mat odd(5, 7, CV_8UC3, cv::Scalar::all(9));
    const cv::Mat even = evenSides(odd);
    EXPECT_EQ(even.size(), cv::Size(6, 4));
    EXPECT_EQ(even.data, odd.data);
    EXPECT_TRUE(evenSides(cv::Mat(1, 7, CV_8UC3)).empty());
}

// Settings for a camera of W x H pixels (landscape), as QPEXInit leaves them.
void useCamera(cv::Size camera) {
    KVDimensions dims;
    dims.device = KVSize_<int>(375, 667);
    dims.frame = KVSize_<int>(camera.width, camera.height);
    dims.display = KVSize_<int>(375, 667);
    Settings::setInitialSettings(dims, KVPoint_<float>(0.5f, -0.8f), KVPoint_<float>(1.0f, 0.75f));
    Settings::setOrientation(OrientationPortraitFlipped);
    Settings::setFrameSize(camera.width, camera.height);
}

TEST(CameraFrameNv12, DecodesAsTheFrameStoreDoes) {
    // A picture's NV12 bytes, decoded here and by the frame store that
    // receives them from a host: the same pixels, and close to the picture.
    const cv::Size size(96, 64);
    cv::Mat picture(size, CV_8UC3);
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c)
            picture.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uint8_t>(40 + c), static_cast<uint8_t>(60 + 2 * r),
                                                    static_cast<uint8_t>(200 - c - r));
    std::vector<uint8_t> nv12;
    ASSERT_TRUE(bgrToNv12(picture, nv12));
    const cv::Mat decoded = nv12ToBgr(nv12.data(), size.width, size.height);
    ASSERT_EQ(decoded.size(), size);
    ASSERT_EQ(decoded.type(), CV_8UC3);

    useCamera(size);
    Serializer store;
    store.InsertNV12Frame(nv12.data(), OrientationLandscape);
    const unsigned char* stored = store.getFrame();
    ASSERT_NE(stored, nullptr);
    const cv::Mat seen(size, CV_8UC3, const_cast<unsigned char*>(stored));
    EXPECT_EQ(cv::norm(seen, decoded, cv::NORM_INF), 0.0);
    // Smooth colours survive the 4:2:0 path within a few levels.
    EXPECT_LE(cv::norm(picture, decoded, cv::NORM_INF), 6.0);
}

// --- Camera layout -----------------------------------------------------------

TEST(CameraFrameLayout, PicturesBecomeLandscapeFramesWithEvenSides) {
    const struct {
        cv::Size picture, camera;
    } cases[] = {
        {{161, 120}, {160, 120}}, {{120, 161}, {160, 120}}, {{640, 480}, {640, 480}}, {{3, 3}, {2, 2}},
        {{2, 7}, {6, 2}},         {{1, 1}, {0, 0}},         {{7, 1}, {0, 0}},         {{0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.picture.width) + "x" + std::to_string(c.picture.height);
        EXPECT_EQ(cameraSizeOf(c.picture), c.camera) << what;
        cv::Mat picture(c.picture, CV_8UC3);
        if (!picture.empty()) cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
        const cv::Mat camera = cameraLayoutOf(picture);
        EXPECT_EQ(camera.size(), c.camera) << what;
        if (camera.empty()) continue;
        EXPECT_TRUE(camera.isContinuous()) << what;
        // Every camera pixel is the picture's pixel the point mapping names,
        // and the mapping comes back.
        for (int row = 0; row < camera.rows; ++row) {
            for (int column = 0; column < camera.cols; ++column) {
                const cv::Point p(column, row);
                const cv::Point inPicture = cameraToPicture(p, c.picture);
                ASSERT_EQ(camera.at<cv::Vec3b>(p), picture.at<cv::Vec3b>(inPicture)) << what << " " << p;
                ASSERT_EQ(pictureToCamera(inPicture, c.picture), p) << what;
            }
        }
    }
}

// A portrait picture is turned, not reflected, into its camera frame: its
// top row becomes the camera frame's first column, read from the bottom up.
// So orientation 1 shows it upright and mirrored left to right, as
// orientation 4 shows a landscape picture; both name the same eye left.
TEST(CameraFrameLayout, APortraitPictureIsTurnedSoItsViewIsMirroredAsALandscapeOnesIs) {
    cv::Mat portrait(7, 4, CV_8UC3);  // an odd height: its last row is cut off
    cv::randu(portrait, cv::Scalar::all(0), cv::Scalar::all(256));
    const cv::Mat even = evenSides(portrait);
    const cv::Mat camera = cameraLayoutOf(portrait);
    ASSERT_EQ(camera.size(), cv::Size(6, 4));
    for (int x = 0; x < even.cols; ++x)
        EXPECT_EQ(camera.at<cv::Vec3b>(even.cols - 1 - x, 0), even.at<cv::Vec3b>(0, x)) << "top row, x " << x;
    cv::Mat mirrored;
    cv::flip(even, mirrored, 1);
    EXPECT_EQ(cv::norm(orientedFromCamera(camera, 1), mirrored, cv::NORM_INF), 0.0) << "portrait in orientation 1";

    cv::Mat landscape(4, 6, CV_8UC3);
    cv::randu(landscape, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::flip(landscape, mirrored, 1);
    EXPECT_EQ(cv::norm(orientedFromCamera(cameraLayoutOf(landscape), 4), mirrored, cv::NORM_INF), 0.0)
        << "landscape in orientation 4";
}

TEST(CameraFrameLayout, RectanglesCoverTheSamePixels) {
    const cv::Size portrait(161, 240);  // an odd width: its last column is cut off
    for (const cv::Rect r : {cv::Rect(0, 0, 1, 1), cv::Rect(10, 20, 30, 12), cv::Rect(200, 150, 39, 9)}) {
        const cv::Rect inPicture = cameraRectToPicture(r, portrait);
        cv::Rect spanned;
        for (const cv::Point corner : {r.tl(), cv::Point(r.x + r.width - 1, r.y + r.height - 1)}) {
            const cv::Point p = cameraToPicture(corner, portrait);
            spanned = spanned.empty() ? cv::Rect(p, cv::Size(1, 1)) : (spanned | cv::Rect(p, cv::Size(1, 1)));
        }
        EXPECT_EQ(inPicture, spanned) << r;
        EXPECT_EQ(cameraRectToPicture(r, cv::Size(240, 161)), r) << "a landscape picture's rectangle stays";
    }
}

// --- Orientation -------------------------------------------------------------

// A camera frame whose every pixel holds its own index (row * W + column).
cv::Mat numberedCamera(cv::Size size) {
    cv::Mat m(size, CV_32SC1);
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) m.at<int>(r, c) = r * size.width + c;
    return m;
}

TEST(CameraFrameOrientation, EachOrientationTurnsTheFrameItsWayAndBack) {
    // Which camera pixel the oriented view shows at its top-left and at the
    // next pixel to the right: the turn of each orientation in two points.
    const cv::Size camera(6, 4);
    const int W = camera.width, H = camera.height;
    const struct {
        int orientation;
        cv::Size view;
        cv::Point topLeft, nextRight;  // camera (column, row)
        const char* turn;
    } cases[] = {
        {1, {H, W}, {0, 0}, {0, 1}, "transposed"},
        {2, {W, H}, {0, H - 1}, {1, H - 1}, "mirrored top to bottom"},
        {3, {H, W}, {W - 1, H - 1}, {W - 1, H - 2}, "transposed and turned half round"},
        {4, {W, H}, {W - 1, 0}, {W - 2, 0}, "mirrored left to right"},
    };
    const cv::Mat numbered = numberedCamera(camera);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("orientation ") + std::to_string(c.orientation) + ", " + c.turn);
        EXPECT_EQ(orientedSize(camera, c.orientation), c.view);
        const cv::Mat view = orientedFromCamera(numbered, c.orientation);
        ASSERT_EQ(view.size(), c.view);
        EXPECT_EQ(view.at<int>(0, 0), numbered.at<int>(c.topLeft));
        EXPECT_EQ(view.at<int>(0, 1), numbered.at<int>(c.nextRight));
        // Every pixel of the view is where the point mapping says, and both
        // mappings come back.
        for (int vy = 0; vy < view.rows; ++vy) {
            for (int vx = 0; vx < view.cols; ++vx) {
                const cv::Point v(vx, vy);
                const cv::Point p = orientedToCamera(v, camera, c.orientation);
                ASSERT_EQ(view.at<int>(v), numbered.at<int>(p)) << "view pixel " << v;
                ASSERT_EQ(cameraToOriented(p, camera, c.orientation), v);
            }
        }
        EXPECT_EQ(cv::norm(cameraFromOriented(view, c.orientation), numbered, cv::NORM_INF), 0.0);
        // Between pixel centres too, in the precision asked for.
        const cv::Point2f between(1.25f, 2.5f);
        const cv::Point2f back = cameraToOriented(orientedToCamera(between, camera, c.orientation), camera,
                                                  c.orientation);
        EXPECT_EQ(back, between);
    }
    for (const int bad : {0, 5, -1}) {
        EXPECT_TRUE(orientedSize(camera, bad).empty()) << bad;
        EXPECT_TRUE(orientedFromCamera(numbered, bad).empty()) << bad;
        EXPECT_TRUE(cameraFromOriented(numbered, bad).empty()) << bad;
        EXPECT_EQ(orientedToCamera(cv::Point(2, 3), camera, bad), cv::Point(2, 3)) << bad;
    }
}

TEST(CameraFrameOrientation, TheFrameStoreShowsTheOrientedView) {
    // The frame store, given a camera frame and an orientation, shows the
    // scene as orientedFromCamera turns it (so a picture made into a camera
    // frame with cameraFromOriented, its inverse, is shown upright).
    const cv::Size camera(64, 48);
    cv::Mat frame(camera, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
    useCamera(camera);
    for (int o = 1; o <= 4; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        Serializer store;
        ASSERT_TRUE(store.InsertFrame(frame, static_cast<Orientation>(o)));
        const cv::Mat seen = store.Serialize(true, cv::Size());
        cv::Mat expected;
        cv::cvtColor(orientedFromCamera(frame, o), expected, cv::COLOR_BGR2GRAY);
        ASSERT_EQ(seen.size(), expected.size());
        EXPECT_EQ(cv::norm(seen, expected, cv::NORM_INF), 0.0);
    }
}

}  // namespace
