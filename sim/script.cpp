#include "script.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

std::string unescape(const std::string& quoted, int line) {
    auto fail = [line](const std::string& why) {
        return std::runtime_error("script line " + std::to_string(line) + ": " + why);
    };
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') throw fail("send needs a \"quoted\" text");
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 2 >= quoted.size()) throw fail("a lone backslash at the end");
        c = quoted[++i];
        switch (c) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'x': {
                if (i + 2 >= quoted.size() - 1) throw fail("\\x needs two hex digits");
                const std::string digits = quoted.substr(i + 1, 2);
                if (digits.size() != 2 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    throw fail("\\x needs two hex digits");
                }
                out += static_cast<char>(std::stoi(digits, nullptr, 16));
                i += 2;
                break;
            }
            default: throw fail(std::string("unknown escape \\") + c);
        }
    }
    return out;
}

}  // namespace

std::vector<InputChunk> parse_script(const std::string& text) {
    std::vector<InputChunk> chunks;
    InputChunk next;  // the timing the next send gets
    bool burst = false;
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        const auto first = raw.find_first_not_of(" \t\r");
        if (first == std::string::npos || raw[first] == '#') continue;
        const auto space = raw.find_first_of(" \t", first);
        const std::string word = raw.substr(first, space == std::string::npos ? std::string::npos : space - first);
        std::string rest = space == std::string::npos ? "" : raw.substr(raw.find_first_not_of(" \t", space));
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
        auto fail = [line](const std::string& why) {
            return std::runtime_error("script line " + std::to_string(line) + ": " + why);
        };
        if (word == "send") {
            next.bytes = unescape(rest, line);
            next.burst = burst;
            chunks.push_back(next);
            next = InputChunk{};
        } else if (word == "delay") {
            try {
                std::size_t used = 0;
                next.delay = std::stoull(rest, &used, 0);
                if (used != rest.size()) throw std::invalid_argument(rest);
            } catch (const std::exception&) {
                throw fail("delay needs a number of cycles");
            }
            next.when = InputChunk::When::AfterDelay;
        } else if (word == "wait") {
            if (!rest.empty()) throw fail("wait takes nothing after it");
            next.when = InputChunk::When::WhenWaiting;
        } else if (word == "burst") {
            if (rest != "on" && rest != "off") throw fail("burst takes on or off");
            burst = rest == "on";
        } else {
            throw fail("unknown command \"" + word + "\" (send, delay, wait, burst)");
        }
    }
    return chunks;
}

std::vector<InputChunk> parse_script_file(const std::string& path) {
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return parse_script(ss.str());
}

}  // namespace sim
