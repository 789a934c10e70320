#include "sim/cli/script.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "elf/files.hpp"

namespace sim {

namespace {

std::runtime_error at_line(int line, const std::string& why) {
    return std::runtime_error("line " + std::to_string(line) + ": " + why);
}

// Script text quoted in a message, with its control characters and bytes
// above ASCII written as the script's own escapes: a stray CR must not
// return the terminal's cursor, and half of a UTF-8 character, or a byte of
// another encoding, must not garble the terminal's line.
std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u >= 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The script's lines, whatever ends them: LF, CR LF, or CR alone (as an old
// Mac editor or a terminal's capture writes them).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            line += c;
            continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The text of `send "TEXT"`, with its escapes resolved; `quoted` is what
// follows the command word, comment and outer blanks removed.
std::string unescape(const std::string& quoted, int line) {
    auto fail = [line](const std::string& why) { return at_line(line, why); };
    if (quoted.empty() || quoted.front() != '"') throw fail("send needs a \"quoted\" text");
    std::string out;
    std::size_t i = 1;
    for (; i < quoted.size() && quoted[i] != '"'; ++i) {
        char c = quoted[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= quoted.size()) break;  // reported below as unterminated
        c = quoted[++i];
        switch (c) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'x': {
                const std::string digits = quoted.substr(i + 1, 2);
                if (digits.size() != 2 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    throw fail("\\x needs two hex digits");
                }
                out += static_cast<char>(std::stoi(digits, nullptr, 16));
                i += 2;
                break;
            }
            default: throw fail("unknown escape \\" + shown(std::string(1, c)));
        }
    }
    if (i >= quoted.size()) throw fail("the quoted text of send has no closing \"");
    if (i + 1 < quoted.size()) {
        throw fail("send takes one quoted text, but " + shown(trimmed(quoted.substr(i + 1))) +
                   " follows it (a comment starts with #)");
    }
    return out;
}

// The line without its comment: a '#' outside a quoted text starts one, a
// '#' inside (or after a backslash in) a quoted text is text.
std::string without_comment(const std::string& line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '#' && !quoted) {
            return line.substr(0, i);
        }
    }
    return line;
}

}  // namespace

std::vector<InputChunk> parse_script(const std::string& text) {
    std::vector<InputChunk> chunks;
    InputChunk next;  // the timing the next send gets
    bool burst = false;
    int line = 0;
    // Editors on Windows start a UTF-8 file with a byte order mark.
    const std::string_view bom = "\xEF\xBB\xBF";
    const bool marked = text.starts_with(bom);
    for (const std::string& raw : lines_of(marked ? text.substr(bom.size()) : text)) {
        ++line;
        const std::string content = trimmed(without_comment(raw));
        if (content.empty()) continue;
        const auto space = content.find_first_of(" \t");
        const std::string word = content.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : trimmed(content.substr(space));
        auto fail = [line](const std::string& why) { return at_line(line, why); };
        if (word == "send") {
            next.bytes = unescape(rest, line);
            next.burst = burst;
            chunks.push_back(next);
            next = InputChunk{};
        } else if (word == "delay") {
            // Digits only: stoull would take "-5" and wrap it round.
            if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 19) {
                throw fail("delay needs a number of cycles, not \"" + shown(rest) + "\"");
            }
            next.delay = std::stoull(rest);
            next.when = InputChunk::When::AfterDelay;
        } else if (word == "wait") {
            if (!rest.empty()) {
                throw fail("wait takes nothing after it, but " + shown(rest) + " follows it (a comment starts with #)");
            }
            next.when = InputChunk::When::WhenWaiting;
        } else if (word == "burst") {
            if (rest != "on" && rest != "off") throw fail("burst takes on or off, not \"" + shown(rest) + "\"");
            burst = rest == "on";
        } else {
            throw fail("unknown command \"" + shown(word) + "\" (send, delay, wait, burst)");
        }
    }
    return chunks;
}

std::vector<InputChunk> parse_script_file(const std::string& path) {
    const std::string text = files::read(path, kMaxTypedInput, "a script");
    try {
        return parse_script(text);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace sim
