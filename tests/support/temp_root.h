// Gives a test its own unit root folder (QZ_SYSROOT) and removes it after.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qz::test {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return root_; }
    // root + specified path
    std::string at(const std::string& specified) const { return root_ + specified; }
    std::string read(const std::string& specified) const;
    void write(const std::string& specified, const std::string& text) const;
    // Lines of $root/var/calls.log (the stand-in tools' record).
    std::string calls() const { return read("/var/calls.log"); }

private:
    std::string root_;
};

// Fixture form: every test of a suite deriving from it runs in a fresh root.
class RootTest : public ::testing::Test {
protected:
    TempRoot root;
};

}  // namespace qz::test
