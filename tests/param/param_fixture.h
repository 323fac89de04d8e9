// Shared by the parameter store tests: a fresh unit root with both stores
// loaded from it, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "param/device_param.h"
#include "param/factory_param.h"
#include "param/qz_param.h"
#include "support/temp_root.h"

namespace qz::test {

#ifdef QZ_BUILD_TX
inline const char* const kRole = "tx";
inline const char* const kOtherRole = "rx";
#else
inline const char* const kRole = "rx";
inline const char* const kOtherRole = "tx";
#endif

// A file that can't be opened gives an empty string, so a missing file shows up as a text mismatch
// and not as an open error.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A default file of a build as json-c prints it.
inline std::string golden(const char* role, const char* name) {
    return slurp(std::string(QZ_PARAM_TEST_DATA) + "/" + role + "/" + name);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Reloads both stores instead of calling init, because init keeps a copy that is already loaded
// and values from the previous test would leak in. A failed load stops the test before its body
// runs.
class ParamTest : public RootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(qz_param_reload(EM_DEVICE_FILE_PARAM), 0);
        ASSERT_EQ(qz_param_reload(EM_FACTORY_FILE_PARAM), 0);
    }
    std::string devMain() const { return root.at(QZ_DEVICE_PARAM_FILE); }
    std::string devBak() const { return root.at(QZ_DEVICE_PARAM_BAK_FILE); }
    std::string facMain() const { return root.at(QZ_FACTORY_PARAM_FILE); }
    std::string facBak() const { return root.at(QZ_FACTORY_PARAM_BAK_FILE); }
};

// T must be the record type of group g, which the length check confirms. The 0x5A fill makes bytes
// that the get leaves unwritten stand out from zeroes.
template <class T>
T get_group(QZ_PARAM_CMDTYPE_T g) {
    T rec;
    memset(&rec, 0x5A, sizeof(rec));
    int len = -1;
    EXPECT_EQ(qz_param_get(g, &rec, &len), 0);
    EXPECT_EQ(len, static_cast<int>(sizeof(T)));
    return rec;
}

}  // namespace qz::test
