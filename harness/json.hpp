// The one JSON writer of the tools that write JSON (the tracer, the benchmark): values
// written as they come, objects and arrays nested.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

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

// One JSON document, written to os as it is given: object() or array(), then in an object
// key(NAME) before each value, and end() to close each.
class Json {
  public:
    explicit Json(std::ostream &os) : os_(os) {}

    Json &object() { return open('{', '}'); }
    Json &array() { return open('[', ']'); }
    Json &end()
    {
        const char close = closes_.back();
        closes_.pop_back();
        if (closes_.size() < 2 && !empty_)
            os_ << '\n' << std::string(2 * closes_.size(), ' ');
        os_ << close << (closes_.empty() ? "\n" : "");
        empty_ = false;
        return *this;
    }
    Json &key(const std::string &name)
    {
        item();
        os_ << json_string(name) << ": ";
        after_key_ = true;
        return *this;
    }

    Json &value(const std::string &s) { return raw(json_string(s)); }
    Json &value(const char *s) { return value(std::string(s)); }
    Json &value(bool b) { return raw(b ? "true" : "false"); }
    // An integer of any type but bool, which is written by the overload above.
    template <std::integral T>
    Json &value(T n)
    {
        return raw(std::to_string(n));
    }
    // A number with that many decimals; null for one that JSON cannot hold (NaN, infinity).
    Json &value(double v, int decimals)
    {
        if (!std::isfinite(v))
            return null();
        char buf[64];
        (void)std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
        return raw(buf);
    }
    template <typename T>
    Json &value(const std::optional<T> &v)
    {
        return v ? value(*v) : null();
    }
    Json &null() { return raw("null"); }

  private:
    Json &open(char opening, char close)
    {
        item();
        os_ << opening;
        closes_ += close;
        empty_ = true;
        return *this;
    }
    Json &raw(const std::string &text)
    {
        item();
        os_ << text;
        return *this;
    }
    // Before a member: the comma after the one before, and its line or its space. The document
    // and the objects and arrays that it holds have each member on a line of its own; those
    // deeper are on one line.
    void item()
    {
        if (std::exchange(after_key_, false) || closes_.empty())
            return;
        if (!empty_)
            os_ << ',';
        if (closes_.size() <= 2)
            os_ << '\n' << std::string(2 * closes_.size(), ' ');
        else if (!empty_)
            os_ << ' ';
        empty_ = false;
    }

    std::ostream &os_;
    std::string closes_;      // how each array and object open now closes, the innermost last
    bool empty_ = true;       // the innermost has no member yet
    bool after_key_ = false;  // a key was written: its value follows on its line
};

}  // namespace harness
