#include "report.hpp"

#include <algorithm>
#include <cstdio>

namespace bench {

std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string sci(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

std::string micros(sim::Cycles c) { return fixed(static_cast<double>(c) / sim::kHfrcoHz * 1e6, 1) + " µs"; }

std::string shown(const std::string& bytes) {
    std::string s = "\"";
    for (char c : bytes) {
        if (c == '\r') s += "\\r";
        else if (c == '\n') s += "\\n";
        else if (c == '|') s += "\\|";
        else s += c;
    }
    return s + "\"";
}

std::string yes_no(bool met) { return met ? "yes" : "**no**"; }

void progress(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::fflush(stderr);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

#if defined(__SANITIZE_ADDRESS__)
#define BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_SANITIZED 1
#endif
#endif
const char* speed_caveat() {
#if defined(BENCH_SANITIZED)
    return " (sanitizer build: use make bench)";
#elif !defined(__OPTIMIZE__)
    return " (unoptimised build: use make bench)";
#else
    return "";
#endif
}

}  // namespace bench
