// Reads the interposer's log (see interpose.hpp) into what the tests compare.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sigexit_test {

// The interposer numbers threads in the order main creates them.
constexpr int main_thread = 0;
constexpr int killer = 1;
constexpr int printer = 2;
constexpr int victim = 3;

struct Exit {
    std::intmax_t status;
    bool sigusr1_blocked;  // true when the thread ended with SIGUSR1 blocked
    bool operator==(const Exit &o) const { return status == o.status && sigusr1_blocked == o.sigusr1_blocked; }
};

inline std::ostream &operator<<(std::ostream &os, const Exit &e)
{
    return os << "{status " << e.status << ", SIGUSR1 " << (e.sigusr1_blocked ? "blocked" : "open") << "}";
}

inline std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// How each thread that called pthread_exit ended. A thread that returned from its body
// instead appears with the status it returned and SIGUSR1 open.
inline std::map<int, Exit> exits(const std::vector<std::string> &log)
{
    std::map<int, Exit> e;
    for (const std::string &line : log) {
        const std::vector<std::string> w = words(line);
        if (w.size() >= 3 && (w[0] == "exit" || w[0] == "return"))
            e.emplace(std::stoi(w[1]), Exit{std::stoll(w[2]), w.size() > 3 && w[3] == "blocked"});
    }
    return e;
}

// The threads that events of one kind ("create", "join", "joined") name, in log order.
inline std::vector<int> threads_in(const std::vector<std::string> &log, const std::string &kind)
{
    std::vector<int> t;
    for (const std::string &line : log) {
        const std::vector<std::string> w = words(line);
        if (w.size() == 2 && w[0] == kind)
            t.push_back(std::stoi(w[1]));
    }
    return t;
}

// The calls that one thread made, by name, in order; a failed call is marked "name failed".
inline std::vector<std::string> calls_by(const std::vector<std::string> &log, int thread)
{
    std::vector<std::string> c;
    for (const std::string &line : log) {
        const std::vector<std::string> w = words(line);
        if (w.size() != 4 || (w[0] != "call" && w[0] != "fail") || std::stoi(w[3]) != thread)
            continue;
        if (w[0] == "call")
            c.push_back(w[1]);
        else if (w[0] == "fail" && !c.empty())
            c.back() += " failed";
    }
    return c;
}

// The thread whose call the interposer made to fail first, or -1.
inline int failing_thread(const std::vector<std::string> &log)
{
    for (const std::string &line : log) {
        const std::vector<std::string> w = words(line);
        if (w.size() == 4 && w[0] == "fail")
            return std::stoi(w[3]);
    }
    return -1;
}

// The position in the log of the first line that starts with prefix, or -1.
inline long position_of(const std::vector<std::string> &log, const std::string &prefix)
{
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].rfind(prefix, 0) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

}  // namespace sigexit_test
