/*
 * Converts the input state between its struct and key=value text. Reading starts from the defaults
 * and lets each recognised line replace one field, so a partial file is enough. Writing puts out
 * the five numbers, plus a fail line when a bit is set. Both directions share one name table, so a
 * listed failure bit survives a round trip.
 */
#include "hdmi_input/hdmi_input.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "util/misc/qz_path.h"

namespace {

const struct {
    const char* name;
    QZ_U32 bit;
} kFailNames[] = {
    {"framerate", QZ_HDMI_FAIL_FRAMERATE}, {"width", QZ_HDMI_FAIL_WIDTH},          {"height", QZ_HDMI_FAIL_HEIGHT},
    {"present", QZ_HDMI_FAIL_PRESENT},     {"interlace", QZ_HDMI_FAIL_INTERLACE},
};

// Unknown names add nothing and repeats are harmless: "width,present" gives 2 | 8 = 10.
QZ_U32 parse_fail(const std::string& list) {
    QZ_U32 bits = 0;
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');)
        for (const auto& f : kFailNames)
            if (name == f.name) bits |= f.bit;
    return bits;
}

}  // namespace

int qz_hdmi_input_read(qz_hdmi_input_t* pstInput) {
    if (pstInput == nullptr) return -1;
    *pstInput = {1920, 1080, 60, 0, 1, 0};
    std::ifstream in(qz_path(QZ_HDMI_INPUT_FILE));
    for (std::string line; std::getline(in, line);) {
        // Nothing is trimmed, so "width =1280" has the key "width " and is ignored; when a key
        // repeats, the last line wins.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // Text without a leading number gives 0, so "width=" sets 0 instead of keeping 1920.
        const QZ_U32 v = static_cast<QZ_U32>(strtoul(value.c_str(), nullptr, 10));
        if (key == "width") pstInput->u32Width = v;
        else if (key == "height") pstInput->u32Height = v;
        else if (key == "fps") pstInput->u32Fps = v;
        else if (key == "interlace") pstInput->u32Interlace = v;
        else if (key == "present") pstInput->u32Present = v;
        else if (key == "fail") pstInput->u32Fail = parse_fail(value);
    }
    return 0;
}

int qz_hdmi_input_write(const qz_hdmi_input_t* pstInput) {
    if (pstInput == nullptr) return -1;
    // Written aside and renamed: the stand-ins read the file at any moment.
    const std::string path = qz_path(QZ_HDMI_INPUT_FILE);
    const std::string tmp = path + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return -1;
    out << "width=" << pstInput->u32Width << "\nheight=" << pstInput->u32Height << "\nfps=" << pstInput->u32Fps
        << "\ninterlace=" << pstInput->u32Interlace << "\npresent=" << pstInput->u32Present << "\n";
    if (pstInput->u32Fail != 0) {
        out << "fail=";
        const char* sep = "";
        for (const auto& f : kFailNames) {
            if (!(pstInput->u32Fail & f.bit)) continue;
            out << sep << f.name;
            sep = ",";
        }
        out << "\n";
    }
    // Closing flushes the buffered text, so a failed write shows up before the rename and the
    // previous file stays in place.
    out.close();
    if (!out.good() || rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}
