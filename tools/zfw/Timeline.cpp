/*
 * Draws the recording's picture with cairo: DrawTimeline picks the video and audio streams, sizes
 * one image for them, has Panel paint each at its own height, then adds the legend and writes the
 * PNG. Without ZFW_HAVE_CAIRO, TimelineAvailable answers false and DrawTimeline only fills in an
 * error. TimelineColumn is built either way, and the marks tied to a sample take their column from
 * it, so ticks, gaps and curve line up. The helpers share one cairo context, whose colour, font
 * size and line width stay as the last call left them.
 */
#include "Timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#ifdef ZFW_HAVE_CAIRO
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#endif

// sample counts from 1. The span is 1200 - 90 - 30 = 1080 pixels, so sample 1 lies at 90 and the
// last one at 1170; sample 6 of 11 lies at 90 + 5 * 1080 / 10 = 630. Nothing is clamped.
int TimelineColumn(int sample, int count) {
    const int span = kTimelineWidth - kTimelineLeft - kTimelineRight;
    // With one sample the division below would be by zero.
    if (count <= 1) {
        return kTimelineLeft;
    }
    return kTimelineLeft +
           static_cast<int>(std::lround(static_cast<double>(sample - 1) * span / (count - 1)));
}

#ifndef ZFW_HAVE_CAIRO

bool TimelineAvailable() {
    return false;
}

// error is written without a test, so callers must pass a real string.
bool DrawTimeline(const FileFacts&, const std::string& png, std::string* error) {
    *error = png + ": this build of zfw draws no pictures";
    return false;
}

#else

namespace {

constexpr int kTitleHeight = 50;
constexpr int kPanelTop = 30;     // inside a panel: room for its title
constexpr int kPanelBottom = 50;  // inside a panel: sample axis and marks

// Cairo wants each channel from 0 to 1: 0xE07000 becomes 224/255, 112/255 and 0.
void Colour(cairo_t* cr, unsigned rgb, double alpha = 1.0) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0,
                          alpha);
}

void Text(cairo_t* cr, double x, double y, const std::string& text, double size, bool right = false) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    // Measured after the size is set, because the advance depends on it. With right set, x is
    // where the text ends, not where it starts; y is the baseline in both cases.
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, right ? x - extents.x_advance : x, y);
    cairo_show_text(cr, text.c_str());
}

// A round step for about `wanted` ticks over `range`.
double TickStep(double range, int wanted) {
    // range must be above zero, as log10 has no finite value at 0. Panel sees to that for both
    // axes.
    const double raw = range / std::max(1, wanted);
    // A range of 12 with 5 ticks wanted gives raw 2.4 and power 1; 1 and 2 are too small, so the
    // step is 5. Rounding up means the ticks tend to be fewer than wanted, not more.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10 * power;
}

// format must hold exactly one conversion for a double; text past 63 characters is cut off.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// top is the panel's upper edge in the image; the plot runs from top + 30 to top + 250. Later
// steps paint over earlier ones, so the curve comes last and stays visible across the gap bands.
void Panel(cairo_t* cr, const StreamFact& f, int top) {
    const int plotTop = top + kPanelTop;
    const int plotBottom = top + kTimelinePanelHeight - kPanelBottom;
    const int left = kTimelineLeft;
    const int right = kTimelineWidth - kTimelineRight;
    Colour(cr, 0x000000);
    Text(cr, left, top + 20,
         f.kind + " (stream " + std::to_string(f.index) + ", " + f.codec + "): " + std::to_string(f.count) +
             " samples",
         14);

    // -1 means no time seen yet. All samples are searched, so the range is right even where times
    // do not rise with the sample number.
    int64_t first = -1, last = -1;
    for (const SampleFact& s : f.samples) {
        if (s.time >= 0) {
            first = first < 0 ? s.time : std::min(first, s.time);
            last = std::max(last, s.time);
        }
    }
    Colour(cr, 0xF4F4F4);
    cairo_rectangle(cr, left, plotTop, right - left, plotBottom - plotTop);
    cairo_fill(cr);
    // Such a stream keeps its title and grey plot but gets no axes or marks, as there is no range
    // to scale by.
    if (first < 0) {
        Colour(cr, 0x606060);
        Text(cr, left + 10, (plotTop + plotBottom) / 2.0, "no measurement times", 14);
        return;
    }
    const double t0 = static_cast<double>(first) / 1e9;
    // At least a millisecond of range, or a stream with a single time would divide by zero in y.
    const double t1 = std::max(static_cast<double>(last) / 1e9, t0 + 1e-3);
    // Image rows grow downwards, so t0 sits at plotBottom and t1 at plotTop: 7 s in a range of 2
    // to 12 s lies halfway, 110 pixels up.
    auto y = [&](double seconds) { return plotBottom - (seconds - t0) / (t1 - t0) * (plotBottom - plotTop); };

    // Axes with ticks: seconds up the side, sample numbers along the bottom.
    cairo_set_line_width(cr, 1);
    const double timeStep = TickStep(t1 - t0, 5);
    // Starts at the first multiple of the step inside the range: t0 = 3.2 with step 2 starts at 4.
    // The small slack keeps a last tick that repeated adding pushed just past t1.
    for (double t = std::ceil(t0 / timeStep) * timeStep; t <= t1 + 1e-9; t += timeStep) {
        Colour(cr, 0xDDDDDD);
        // The half pixel centres the line on one pixel row; on a whole number it would blur over
        // two.
        cairo_move_to(cr, left, std::round(y(t)) + 0.5);
        cairo_line_to(cr, right, std::round(y(t)) + 0.5);
        cairo_stroke(cr);
        Colour(cr, 0x000000);
        Text(cr, left - 6, y(t) + 4, Format(timeStep < 1 ? "%.2f s" : "%.0f s", t), 11, true);
    }
    // Ticks count from sample 1: 101 samples give 100 / 8 = 12.5, so a step of 20 and ticks at 1,
    // 21, 41 up to 101.
    const double sampleStep = TickStep(std::max(1, f.count - 1), 8);
    for (double n = 1; n <= f.count; n += sampleStep) {
        const int x = TimelineColumn(static_cast<int>(n), f.count);
        Colour(cr, 0x000000);
        cairo_move_to(cr, x + 0.5, plotBottom);
        cairo_line_to(cr, x + 0.5, plotBottom + 4);
        cairo_stroke(cr);
        Text(cr, x - 10, plotBottom + 16, Format("%.0f", n), 11);
    }
    Text(cr, right, top + kTimelinePanelHeight - 8, "sample number", 11, true);
    // The save and restore keep the rotation to this one label. The move comes before the
    // rotation, so its position is still in plain image coordinates.
    cairo_save(cr);
    cairo_move_to(cr, 16, (plotTop + plotBottom) / 2.0 + 50);
    cairo_rotate(cr, -std::numbers::pi / 2);
    cairo_set_font_size(cr, 11);
    cairo_show_text(cr, "measurement time");
    cairo_restore(cr);

    // Key frames and empty frames as ticks below the plot.
    if (f.kind == "video") {
        Colour(cr, kTimelineKeyColour);
        Text(cr, left - 6, plotBottom + 26, "key", 10, true);
        Colour(cr, kTimelineEmptyColour);
        Text(cr, left - 6, plotBottom + 34, "empty", 10, true);
    }
    for (const SampleFact& s : f.samples) {
        // Empty wins over key: a key frame of zero bytes is marked as empty only. Keys take the
        // row 20 to 26 pixels below the plot, empty frames the row 26 to 32.
        const bool empty = f.kind == "video" && s.size == 0;
        if (!empty && !(s.key && f.kind == "video")) {
            continue;
        }
        const int x = TimelineColumn(s.number, f.count);
        Colour(cr, empty ? kTimelineEmptyColour : kTimelineKeyColour);
        cairo_rectangle(cr, x, plotBottom + (empty ? 26 : 20), 1, 6);
        cairo_fill(cr);
    }

    // The gaps: a band from the sample before to the sample after, labelled.
    for (const GapFact& g : FindGaps(f)) {
        const int x = TimelineColumn(g.afterSample, f.count);
        // In long recordings neighbouring samples share a column (10801 samples leave 0.1 pixel
        // each), so a band is at least 3 pixels wide to be seen.
        const int next = std::max(x + 3, TimelineColumn(g.afterSample + 1, f.count));
        Colour(cr, kTimelineGapColour);
        cairo_rectangle(cr, x, plotTop, next - x, plotBottom - plotTop);
        cairo_fill(cr);
        Text(cr, next + 4, plotTop + 14, Format("gap %.3f s", static_cast<double>(g.to - g.from) / 1e9), 11);
    }

    // Measurement time of each sample that carries one, joined in sample order.
    Colour(cr, 0x202020);
    cairo_set_line_width(cr, 1.5);
    bool drawing = false;
    for (const SampleFact& s : f.samples) {
        if (s.time < 0) {
            continue;
        }
        const double x = TimelineColumn(s.number, f.count);
        const double ys = y(static_cast<double>(s.time) / 1e9);
        if (drawing) {
            cairo_line_to(cr, x, ys);
        } else {
            cairo_move_to(cr, x, ys);
            // The half-pixel stroke gives the path some length, so that a lone timed sample still
            // leaves a dot.
            cairo_line_to(cr, x + 0.5, ys);
            drawing = true;
        }
    }
    if (drawing) {
        cairo_stroke(cr);
    }
}

}  // namespace

bool TimelineAvailable() {
    return true;
}

bool DrawTimeline(const FileFacts& facts, const std::string& png, std::string* error) {
    // Pointers into facts.streams, which does not change during the call, so that no sample list
    // is copied.
    std::vector<const StreamFact*> panels;
    for (const StreamFact& s : facts.streams) {
        if (s.kind == "video" || s.kind == "audio") {
            panels.push_back(&s);
        }
    }
    // Two panels make 50 + 600 + 40 = 690 rows. A file with neither video nor audio still gets the
    // room of one panel.
    const int height =
        kTitleHeight + static_cast<int>(std::max<size_t>(1, panels.size())) * kTimelinePanelHeight + 40;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kTimelineWidth, height);
    cairo_t* cr = cairo_create(surface);
    // A new image surface starts out black, so the white has to be painted.
    Colour(cr, 0xFFFFFF);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    Colour(cr, 0x000000);
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path.
    const std::string name = facts.path.substr(facts.path.find_last_of("/\\") + 1);
    Text(cr, kTimelineLeft, 30, name + ": measurement time against sample number", 18);
    for (size_t i = 0; i < panels.size(); ++i) {
        Panel(cr, *panels[i], kTitleHeight + static_cast<int>(i) * kTimelinePanelHeight);
    }
    // The legend.
    const int legend = height - 16;
    const struct {
        unsigned colour;
        const char* text;
    } kLegend[] = {{kTimelineKeyColour, "key frame"},
                   {kTimelineEmptyColour, "empty frame (dropped by the camera)"},
                   {kTimelineGapColour, "gap between recorded parts"}};
    double x = kTimelineLeft;
    for (const auto& item : kLegend) {
        Colour(cr, item.colour);
        cairo_rectangle(cr, x, legend - 9, 10, 10);
        cairo_fill(cr);
        Colour(cr, 0x000000);
        Text(cr, x + 14, legend, item.text, 12);
        x += 260;
    }
    cairo_destroy(cr);
    // Also reports a surface that could not be created: cairo calls on a failed object do nothing
    // and keep its error.
    const cairo_status_t status = cairo_surface_write_to_png(surface, png.c_str());
    cairo_surface_destroy(surface);
    // Let go of the font caches, so that nothing of the drawing outlives it.
    cairo_debug_reset_static_data();
    // Cairo's caches can hold fontconfig objects, so cairo lets go first. Both calls come after
    // the context and surface are destroyed, and before the status is looked at, so a failed write
    // cleans up too.
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = png + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

#endif
