/*
 * Writes one measured sweep as a table and as a plot, both under the same stem. The table is
 * written first, and the plot is begun only if that succeeded. For the plot, the gain axis is
 * first fitted to the rows, and the resulting scales then place the grid, the labels and both
 * curves, so these agree with one another. Frequency and distortion have fixed logarithmic ranges,
 * so plots of different runs can be compared along them. Failures come back as false with a
 * message, and a file begun before a failure is not removed.
 */
#include "platform/measure/response_files.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tongen {

namespace {

// A failed write makes the later ones be skipped, but the file is still flushed and closed on the
// way to the one error report.
bool writeCsv(const std::string& path, const SweepResponse& response, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool written = std::fputs("hz,gain_db,phase_deg,thd_percent\n", file) >= 0;
    // The distortion is left empty where no harmonic could be measured.
    for (const ResponseRow& row : response.rows) {
        // Stays empty for a value that is not finite, so the row ends with its third comma and
        // still has four fields.
        char thd[32] = "";
        if (std::isfinite(row.thdPercent)) std::snprintf(thd, sizeof thd, "%.5f", row.thdPercent);
        written =
            written && std::fprintf(file, "%.4f,%.4f,%.2f,%s\n", row.hz, row.gainDb, row.phaseDeg, thd) > 0;
    }
    // The flush stands first so that it runs even after a failed write; it brings out errors, such
    // as a full disk, that buffering had hidden.
    written = std::fflush(file) == 0 && written && !std::ferror(file);
    // Kept before fclose, which may change errno.
    int number = errno;
    // The close also stands first in its condition, so the file is closed whatever happened
    // before.
    written = std::fclose(file) == 0 && written;
    if (!written) error = "writing " + path + " failed: " + std::strerror(number ? number : errno);
    return written;
}

// The plot's geometry, in points.
constexpr double plotWidth = 800, plotHeight = 480;
// The margins leave a plot area of 800 - 70 - 80 = 650 by 480 - 46 - 56 = 378 points.
constexpr double left = 70, right = 80, top = 46, bottom = 56;
constexpr double lowestHz = 20, highestHz = 20000;
constexpr double lowestThd = 0.001, highestThd = 100;  // percent, on a log axis at the right

// Turns measured values into page positions, where y grows downwards. The gain limits must differ,
// which axesFor ensures.
struct Axes {
    double gainLow, gainHigh, gainStep;
    // Needs hz above 0. Each decade takes a third of the width: 20 Hz lies at 70, 200 Hz at about
    // 286.7 and 20000 Hz at 720.
    double x(double hz) const {
        return left +
               (std::log10(hz / lowestHz) / std::log10(highestHz / lowestHz)) * (plotWidth - left - right);
    }
    double yGain(double db) const {
        return top + (gainHigh - db) / (gainHigh - gainLow) * (plotHeight - top - bottom);
    }
    // Clamping keeps a distortion of 0 out of the logarithm and draws it on the bottom edge. 1 %
    // lies two of the five decades down, at 46 + 0.4 * 378 = 197.2.
    double yThd(double percent) const {
        double p = std::clamp(percent, lowestThd, highestThd);
        return top +
               std::log10(highestThd / p) / std::log10(highestThd / lowestThd) * (plotHeight - top - bottom);
    }
};

// Only finite gains within the drawn frequencies count, so a value outside the plot can't stretch
// the axis.
Axes axesFor(const SweepResponse& response) {
    double low = 1e9, high = -1e9;
    for (const ResponseRow& row : response.rows) {
        if (row.hz < lowestHz || row.hz > highestHz || !std::isfinite(row.gainDb)) continue;
        low = std::min(low, row.gainDb);
        high = std::max(high, row.gainDb);
    }
    // No row counted: the axis then runs from -6 to +6 dB in steps of 2.
    if (low > high) low = high = 0;
    // At least 12 dB, around the middle of what was measured, in grid steps of 1, 2, 3, 5, 10 or 20 dB.
    double middle = (low + high) / 2;
    low = std::min(low, middle - 6);
    high = std::max(high, middle + 6);
    // The finest step that divides the span into at most ten parts is taken, and 20 stays for
    // anything wider. Gains from -31 to +2 dB span 33: 3 would give 11 parts, 5 gives 6.6, so the
    // axis is rounded out to -35 to +5.
    double step = 20;
    for (double candidate : {1.0, 2.0, 3.0, 5.0, 10.0, 20.0})
        if ((high - low) / candidate <= 10) {
            step = candidate;
            break;
        }
    return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

// 50 becomes "50" and 2000 becomes "2k".
std::string hzLabel(double hz) {
    char text[16];
    if (hz >= 1000)
        std::snprintf(text, sizeof text, "%gk", hz / 1000);
    else
        std::snprintf(text, sizeof text, "%g", hz);
    return text;
}

// Places the text by its inked box, not its baseline. alignX 0, 0.5 or 1 puts the left edge,
// centre or right edge at x; alignY 0, 0.5 or 1 puts the bottom, middle or top at y, so 1 hangs
// the text below the point.
void drawText(cairo_t* cr, double x, double y, const std::string& text, double alignX, double alignY) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, x - extents.width * alignX - extents.x_bearing,
                  y + extents.height * alignY - (extents.height + extents.y_bearing));
    cairo_show_text(cr, text.c_str());
}

// Later drawing covers earlier, so the background comes first and the curves last, over the grid.
void drawPlot(cairo_t* cr, const SweepResponse& response, const std::string& title) {
    const Axes axes = axesFor(response);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    const double plotLeft = left, plotRight = plotWidth - right, plotTop = top,
                 plotBottom = plotHeight - bottom;

    // The grid: every 1-2-..-9 decade line, labelled at 20, 50, 100, 200, ... 20k; the gain's lines.
    cairo_set_line_width(cr, 0.5);
    for (double decade = 10; decade <= 10000; decade *= 10)
        for (int digit = 1; digit <= 9; ++digit) {
            double hz = decade * digit;
            if (hz < lowestHz || hz > highestHz) continue;
            bool labelled = digit == 1 || digit == 2 || digit == 5;
            cairo_set_source_rgb(cr, labelled ? 0.7 : 0.88, labelled ? 0.7 : 0.88, labelled ? 0.7 : 0.88);
            cairo_move_to(cr, axes.x(hz), plotTop);
            cairo_line_to(cr, axes.x(hz), plotBottom);
            cairo_stroke(cr);
            if (labelled) {
                cairo_set_source_rgb(cr, 0, 0, 0);
                drawText(cr, axes.x(hz), plotBottom + 6, hzLabel(hz), 0.5, 1);
            }
        }
    for (double db = axes.gainLow; db <= axes.gainHigh + 1e-9; db += axes.gainStep) {
        cairo_set_source_rgb(cr, 0.7, 0.7, 0.7);
        cairo_move_to(cr, plotLeft, axes.yGain(db));
        cairo_line_to(cr, plotRight, axes.yGain(db));
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.1, 0.25, 0.7);
        char text[16];
        std::snprintf(text, sizeof text, "%+g", db == 0 ? 0.0 : db);
        // The sign format would show zero as "+0", so zero gets its own label.
        drawText(cr, plotLeft - 6, axes.yGain(db), db == 0 ? "0" : text, 1, 0.5);
    }
    // Repeated multiplication of 0.001 may end slightly above 100, and the allowance keeps that
    // last label.
    for (double percent = lowestThd; percent <= highestThd * 1.001; percent *= 10) {
        cairo_set_source_rgb(cr, 0.75, 0.1, 0.1);
        char text[16];
        std::snprintf(text, sizeof text, "%g %%", percent);
        drawText(cr, plotRight + 6, axes.yThd(percent), text, 0, 0.5);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, plotLeft, plotTop, plotRight - plotLeft, plotBottom - plotTop);
    cairo_stroke(cr);
    drawText(cr, (plotLeft + plotRight) / 2, plotBottom + 24, "frequency (Hz)", 0.5, 1);
    // The save and restore confine the shift and the quarter turn to this one label, which reads
    // upwards.
    cairo_save(cr);
    cairo_translate(cr, 18, (plotTop + plotBottom) / 2);
    cairo_rotate(cr, -M_PI / 2);
    cairo_set_source_rgb(cr, 0.1, 0.25, 0.7);
    drawText(cr, 0, 0, "gain (dB)", 0.5, 0.5);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, plotWidth - 14, (plotTop + plotBottom) / 2);
    cairo_rotate(cr, -M_PI / 2);
    cairo_set_source_rgb(cr, 0.75, 0.1, 0.1);
    drawText(cr, 0, 0, "distortion, harmonics 2 to 5 (%)", 0.5, 0.5);
    cairo_restore(cr);
    cairo_set_font_size(cr, 13);
    cairo_set_source_rgb(cr, 0, 0, 0);
    drawText(cr, plotLeft, 18, title, 0, 0.5);

    // The curves, clipped to the plot.
    cairo_save(cr);
    cairo_rectangle(cr, plotLeft, plotTop, plotRight - plotLeft, plotBottom - plotTop);
    cairo_clip(cr);
    // Takes y as a function from a row to a page position, so both curves share the handling of
    // gaps.
    auto curve = [&](auto y, double r, double g, double b, double width) {
        cairo_set_source_rgb(cr, r, g, b);
        cairo_set_line_width(cr, width);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        bool drawing = false;
        for (const ResponseRow& row : response.rows) {
            if (row.hz <= 0) continue;
            double value = y(row);
            if (!std::isfinite(value)) {
                // Lifts the pen, so the next finite point starts a new stretch instead of being
                // joined across the gap.
                drawing = false;
                continue;
            }
            if (drawing)
                cairo_line_to(cr, axes.x(row.hz), value);
            else
                cairo_move_to(cr, axes.x(row.hz), value);
            drawing = true;
        }
        cairo_stroke(cr);
    };
    // The distortion is drawn first, so the thicker gain line stays on top where they cross.
    curve([&](const ResponseRow& row) { return axes.yThd(row.thdPercent); }, 0.75, 0.1, 0.1, 1);
    curve([&](const ResponseRow& row) { return axes.yGain(row.gainDb); }, 0.1, 0.25, 0.7, 2);
    cairo_restore(cr);
}

// Cairo's create calls return an object carrying the error rather than null, and drawing on it
// does nothing, so the status is checked once at the end.
bool writeSvg(const std::string& path, const SweepResponse& response, const std::string& title,
              std::string& error) {
    cairo_surface_t* surface = cairo_svg_surface_create(path.c_str(), plotWidth, plotHeight);
    cairo_t* cr = cairo_create(surface);
    drawPlot(cr, response, title);
    cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    // Finishing writes out what is left, so the surface's status is read after it and before the
    // surface is destroyed.
    cairo_surface_finish(surface);
    cairo_status_t finished = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (drawn == CAIRO_STATUS_SUCCESS && finished == CAIRO_STATUS_SUCCESS) return true;
    error = "writing " + path +
            " failed: " + cairo_status_to_string(drawn != CAIRO_STATUS_SUCCESS ? drawn : finished);
    return false;
}

}  // namespace

// Folder "out" or "out/" with number 7 gives "out/response-007"; an empty folder gives the bare
// name. Numbers above 999 simply grow longer. Live and recorded measuring both count from 1, so
// using a folder again overwrites files of the same number.
std::string responseStem(const std::string& folder, int number) {
    char name[32];
    std::snprintf(name, sizeof name, "response-%03d", number);
    return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
}

bool writeResponseFiles(const std::string& stem, const SweepResponse& response, std::string& error) {
    std::size_t slash = stem.rfind('/');
    std::string name = slash == std::string::npos ? stem : stem.substr(slash + 1);
    return writeCsv(stem + ".csv", response, error) &&
           writeSvg(stem + ".svg", response, name + ": gain and distortion", error);
}

}  // namespace tongen
