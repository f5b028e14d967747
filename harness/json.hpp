// What the tools that write JSON (the tracer, the benchmark) share: a string, quoted.
#pragma once

#include <cstdio>
#include <string>

namespace harness {

// s as a JSON string: quoted, with quotes, backslashes and control characters escaped.
inline std::string json_string(const std::string &s)
{
    std::string j = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            j += '\\';
            j += c;
        } else if (c == '\n') {
            j += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            (void)std::snprintf(buf, sizeof buf, "\\u%04x", c);
            j += buf;
        } else {
            j += c;
        }
    }
    return j + "\"";
}

}  // namespace harness
