// Runs a module tool as a program in the current unit root (QZ_SYSROOT is
// inherited) and collects what it prints.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qz::test {

struct ToolRun {
    int status = -1;
    std::string out;
};

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& args = {}) {
    std::string line = shell_quote(program);
    for (const auto& a : args) line += " " + shell_quote(a);
    ToolRun r;
    FILE* p = popen((line + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) r.out += buf;
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace qz::test
