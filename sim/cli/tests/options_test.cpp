// The command line against its one table: every option a person may give is
// in the table, accepted by the parser with the effect it names, and shown
// by --help; every option in the table is one of them.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cli/options.hpp"

namespace {

using cli::Options;

struct OptionCase {
    const char* option;             // the spelling under test
    std::vector<std::string> args;  // the command line before the image
    bool (*effect)(const Options&);
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << " ";
}

// What a person may write: a new option gets a row here as well as in the
// table, and one that leaves the table fails here.
const OptionCase kCases[] = {
    {"--pty", {"--pty"}, [](const Options& o) { return o.pty; }},
    {"--no-linger", {"--pty", "--no-linger"}, [](const Options& o) { return !o.linger; }},
    {"--no-wait", {"--pty", "--no-wait"}, [](const Options& o) { return !o.pty_wait; }},
    {"--input", {"--input", "in.txt"}, [](const Options& o) { return o.input_file == "in.txt"; }},
    {"--input", {"--input", "-"}, [](const Options& o) { return o.input_file == "-"; }},
    {"--script", {"--script", "in.script"}, [](const Options& o) { return o.script_file == "in.script"; }},
    {"--baud", {"--baud", "9600"}, [](const Options& o) { return o.baud == 9600.0; }},
    {"--until", {"--until", "input"}, [](const Options& o) { return o.until == sim::RunUntil::Input; }},
    {"--until", {"--until", "cycles", "0x500"},
     [](const Options& o) { return o.until == sim::RunUntil::Cycles && o.until_cycles == 0x500; }},
    {"--until", {"--until", "halt"}, [](const Options& o) { return o.until == sim::RunUntil::Halt; }},
    {"--max-cycles", {"--max-cycles", "1000"}, [](const Options& o) { return o.max_cycles == 1000u; }},
    {"--warm-resets", {"--warm-resets", "3"}, [](const Options& o) { return o.warm_resets == 3; }},
    {"--ram-seed", {"--ram-seed", "0xDEADBEEF"}, [](const Options& o) { return o.ram_seed == 0xDEADBEEFu; }},
    {"--realtime", {"--realtime"}, [](const Options& o) { return o.realtime == true; }},
    {"--no-realtime", {"--no-realtime"}, [](const Options& o) { return o.realtime == false; }},
    {"--gdb", {"--gdb", "3333"}, [](const Options& o) { return o.gdb_port == 3333; }},
    {"--gdb-wait", {"--gdb", "0", "--gdb-wait"}, [](const Options& o) { return o.gdb_wait && o.gdb_port == 0; }},
    {"--history", {"--gdb", "0", "--history", "8"}, [](const Options& o) { return o.history_mb == 8u; }},
    {"--trace", {"--trace"}, [](const Options& o) { return o.trace; }},
    {"--trace-file", {"--trace-file", "t.txt"}, [](const Options& o) { return o.trace_file == "t.txt"; }},
    {"--vcd", {"--vcd", "w.vcd"}, [](const Options& o) { return o.vcd_file == "w.vcd"; }},
    {"--progress-fd", {"--progress-fd", "3"}, [](const Options& o) { return o.progress_fd == 3; }},
    {"--report", {"--report"}, [](const Options& o) { return o.report; }},
    {"-q", {"-q"}, [](const Options& o) { return o.quiet; }},
    {"--quiet", {"--quiet"}, [](const Options& o) { return o.quiet; }},
    {"-h", {"-h"}, [](const Options& o) { return o.help; }},
    {"--help", {"--help", "--no-such-option"}, [](const Options& o) { return o.help; }},
};

class EachOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(EachOption, IsInTheTable) {
    bool found = false;
    for (const cli::OptionEntry& entry : cli::option_table()) {
        for (const std::string& name : entry.names) found |= name == GetParam().option;
    }
    EXPECT_TRUE(found) << GetParam().option << " is not in the option table";
}

TEST_P(EachOption, IsAcceptedWithItsEffect) {
    std::vector<std::string> args = GetParam().args;
    args.push_back("demo.elf");
    try {
        const Options o = cli::parse_arguments(args);
        EXPECT_TRUE(GetParam().effect(o)) << "parsed, but without its effect";
        if (!o.help) {
            EXPECT_EQ(o.image, "demo.elf");
        }
    } catch (const cli::UsageError& e) {
        ADD_FAILURE() << "refused: " << e.what();
    }
}

// The left column of an option's row: "  -q, --quiet          no warnings".
TEST_P(EachOption, HasARowInTheHelp) {
    std::istringstream help(cli::help_text());
    bool found = false;
    for (std::string line; std::getline(help, line);) {
        if (line.size() < 23 || line.compare(0, 2, "  ") != 0 || line[2] != '-' || line[22] != ' ') continue;
        std::istringstream left(line.substr(2, 20));
        for (std::string word; left >> word;) found |= word == GetParam().option || word == GetParam().option + std::string(",");
    }
    EXPECT_TRUE(found) << GetParam().option << " has no row in --help:\n" << cli::help_text();
}

INSTANTIATE_TEST_SUITE_P(Options, EachOption, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OptionCase>& i) {
                             std::string name;
                             for (const std::string& a : i.param.args) {
                                 for (char c : a) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                                 name += '_';
                             }
                             return name + std::to_string(i.index);
                         });

TEST(OptionTable, EverySpellingHasACase) {
    for (const cli::OptionEntry& entry : cli::option_table()) {
        for (const std::string& name : entry.names) {
            bool found = false;
            for (const OptionCase& c : kCases) found |= name == c.option;
            EXPECT_TRUE(found) << name << " is in the table with no case here";
        }
    }
}

// An option that has no meaning alone is refused alone, with its own line.
TEST(OptionTable, WhatAnOptionNeedsIsChecked) {
    for (const cli::OptionEntry& entry : cli::option_table()) {
        if (entry.needs.empty()) continue;
        std::vector<std::string> args = {entry.names.front()};
        if (!entry.value.empty()) args.push_back("1");
        args.push_back("demo.elf");
        try {
            cli::parse_arguments(args);
            ADD_FAILURE() << entry.names.front() << " accepted without " << entry.needs;
        } catch (const cli::UsageError& e) {
            EXPECT_EQ(e.what(), entry.needs_error);
        }
    }
}

}  // namespace
