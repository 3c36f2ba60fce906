// eye-openness: the eye aspect ratio of every frame of a clip, from a 68-point
// face landmark model, and picture strips of the eyes for checking blinks by
// eye. Used to make the blink reference of tests/data (see its README); not
// part of the library and not built unless dlib is installed.
//
//   eye-openness VIDEO MODEL.dat --csv OUT.csv [--zoom Z]
//   eye-openness VIDEO MODEL.dat --strip OUT.png --frames A-B [--zoom Z]
//
// --csv: one line per frame: frame, face (0/1), the eye aspect ratio of the
//   eye with the smaller x and of the other (-1 without a face), and the box
//   around both eyes (x, y, width, height, input pixels).
// --strip: the eyes of frames A..B (at most 40), four to a row, each
//   labelled with its frame number and both ratios.
// --zoom Z: search the face in the frame scaled up Z times (small faces).
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Openness {
    bool face = false;
    double left = -1;   // the eye with the smaller x in the frame
    double right = -1;
    cv::Rect eyes;      // both eyes with a margin
};

double dist(const dlib::point& a, const dlib::point& b) {
    return std::hypot(static_cast<double>(a.x() - b.x()), static_cast<double>(a.y() - b.y()));
}

// The eye aspect ratio of the six points i..i+5 of one eye: the mean of the
// two lid-to-lid distances over the corner-to-corner distance.
double aspectRatio(const dlib::full_object_detection& s, int i) {
    const double across = dist(s.part(i), s.part(i + 3));
    if (across <= 0) return -1;
    return (dist(s.part(i + 1), s.part(i + 5)) + dist(s.part(i + 2), s.part(i + 4))) / (2.0 * across);
}

class Measurer {
public:
    Measurer(const std::string& model, double zoom) : zoom_(zoom) {
        detector_ = dlib::get_frontal_face_detector();
        dlib::deserialize(model) >> predictor_;
    }

    Openness measure(const cv::Mat& bgr) {
        cv::Mat grey;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        if (zoom_ != 1.0) cv::resize(grey, grey, cv::Size(), zoom_, zoom_, cv::INTER_LINEAR);
        dlib::cv_image<unsigned char> img(grey);
        // The face found on the previous frame, widened, is searched first:
        // the detector is the slow part and faces move little between frames.
        std::optional<dlib::rectangle> face;
        if (last_) {
            const dlib::rectangle wide = dlib::grow_rect(*last_, static_cast<long>(last_->width() / 2));
            const dlib::rectangle inside = wide.intersect(dlib::get_rect(img));
            cv::Mat roi = grey(cv::Rect(inside.left(), inside.top(), inside.width(), inside.height())).clone();
            dlib::cv_image<unsigned char> part(roi);
            const auto found = detector_(part);
            if (!found.empty()) face = dlib::translate_rect(found[0], inside.tl_corner());
        }
        if (!face) {
            const auto found = detector_(img);
            if (!found.empty()) face = found[0];
        }
        last_ = face;
        Openness o;
        if (!face) return o;
        const dlib::full_object_detection s = predictor_(img, *face);
        o.face = true;
        // Points 36-41 and 42-47 are the two eyes; 36 lies at the smaller x.
        double a = aspectRatio(s, 36), b = aspectRatio(s, 42);
        if (s.part(36).x() > s.part(42).x()) std::swap(a, b);
        o.left = a;
        o.right = b;
        long x0 = s.part(36).x(), x1 = x0, y0 = s.part(36).y(), y1 = y0;
        for (int i = 36; i < 48; ++i) {
            x0 = std::min(x0, s.part(i).x());
            x1 = std::max(x1, s.part(i).x());
            y0 = std::min(y0, s.part(i).y());
            y1 = std::max(y1, s.part(i).y());
        }
        const double m = 0.25 * static_cast<double>(x1 - x0);
        o.eyes = cv::Rect(cv::Point(static_cast<int>((x0 - m) / zoom_), static_cast<int>((y0 - m) / zoom_)),
                          cv::Point(static_cast<int>((x1 + m) / zoom_), static_cast<int>((y1 + m) / zoom_)));
        return o;
    }

private:
    double zoom_;
    dlib::frontal_face_detector detector_;
    dlib::shape_predictor predictor_;
    std::optional<dlib::rectangle> last_;
};

int usage() {
    std::cerr << "usage: eye-openness VIDEO MODEL.dat (--csv OUT.csv | --strip OUT.png --frames A-B) [--zoom Z]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::string video = argv[1], model = argv[2];
    std::string csv, strip;
    long first = -1, last = -1;
    double zoom = 1.0;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--csv") csv = v;
        else if (k == "--strip") strip = v;
        else if (k == "--zoom") zoom = std::atof(v.c_str());
        else if (k == "--frames") {
            if (std::sscanf(v.c_str(), "%ld-%ld", &first, &last) != 2) return usage();
        } else return usage();
    }
    if (csv.empty() == strip.empty() || zoom < 1.0) return usage();
    if (!strip.empty() && (first < 0 || last < first || last - first >= 40)) return usage();
    cv::VideoCapture cap(video);
    if (!cap.isOpened()) {
        std::cerr << "eye-openness: cannot read " << video << "\n";
        return 1;
    }
    Measurer measurer(model, zoom);
    std::ofstream out;
    if (!csv.empty()) {
        out.open(csv);
        out << "frame,face,ear_left,ear_right,eyes_x,eyes_y,eyes_w,eyes_h\n";
    }
    std::vector<cv::Mat> rows;
    cv::Rect box;
    cv::Mat frame;
    for (long n = 0; cap.read(frame); ++n) {
        if (!strip.empty() && n < first - 3) continue;  // a few frames before, to find the face
        if (!strip.empty() && n > last) break;
        const Openness o = measurer.measure(frame);
        if (!csv.empty()) {
            char line[160];
            std::snprintf(line, sizeof line, "%ld,%d,%.4f,%.4f,%d,%d,%d,%d\n", n, o.face ? 1 : 0, o.left, o.right,
                          o.eyes.x, o.eyes.y, o.eyes.width, o.eyes.height);
            out << line;
            continue;
        }
        if (o.face && box.area() == 0) box = o.eyes;  // one box for the whole strip
        if (n < first || box.area() == 0) continue;
        const cv::Rect inside = box & cv::Rect(0, 0, frame.cols, frame.rows);
        cv::Mat row;
        cv::resize(frame(inside), row, cv::Size(320, 320 * inside.height / std::max(1, inside.width)));
        char label[96];
        std::snprintf(label, sizeof label, "%ld  %.2f %.2f", n, o.left, o.right);
        cv::putText(row, label, cv::Point(4, 16), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 255, 255), 1);
        rows.push_back(row);
    }
    if (!strip.empty()) {
        if (rows.empty()) {
            std::cerr << "eye-openness: no face in those frames\n";
            return 1;
        }
        // Four frames to a row, in frame order.
        while (rows.size() % 4 != 0) rows.push_back(cv::Mat::zeros(rows[0].size(), rows[0].type()));
        std::vector<cv::Mat> lines;
        for (size_t i = 0; i < rows.size(); i += 4) {
            cv::Mat line;
            cv::hconcat(std::vector<cv::Mat>(rows.begin() + static_cast<long>(i), rows.begin() + static_cast<long>(i) + 4), line);
            lines.push_back(line);
        }
        cv::Mat all;
        cv::vconcat(lines, all);
        cv::imwrite(strip, all);
    }
    return 0;
}
