// The figures table and its notes, as bench prints them, and the formatting
// every figure shares.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/base/time.hpp"

namespace bench {

// Something the command cannot measure: the only reason to exit non-zero.
struct Unmeasurable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Row {
    std::string figure, measured, goal, met;
};

struct Report {
    std::vector<Row> rows;
    std::vector<std::string> notes;
};

std::string hex8(std::uint32_t v);
std::string num(std::uint64_t v);
std::string fixed(double v, int decimals);
// 1.23e9 style for the speed figures, which span orders of magnitude.
std::string sci(double v);
std::string micros(sim::Cycles c);
// Input as a reader can see it in a table cell.
std::string shown(const std::string& bytes);
std::string yes_no(bool met);
double median(std::vector<double> v);

// "bench: what", on standard error at once: what the command is doing, while
// the table waits for the end.
void progress(const std::string& what);

// What the speed figures are worth in this build: the default build carries
// the sanitizers, which slow the host code several times over.
const char* speed_caveat();

// The input that drives every path to its deepest: ten digits in, and ten
// digits out of WriteDec both before and after function() adds 5.
inline constexpr const char kWorstLine[] = "-2147483647\r";

}  // namespace bench
