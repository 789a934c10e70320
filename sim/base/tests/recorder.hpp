// Collects what the models report, for the tests to look through.
#pragma once

#include <string>
#include <vector>

#include "sim/base/diagnostics.hpp"

namespace sim::test {

struct Message {
    Cycles when;
    std::string block;
    std::string text;
};

class Recorder final : public Diagnostics {
  public:
    void warn(Cycles when, const std::string& block, const std::string& message) override {
        messages.push_back({when, block, message});
    }

    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const Message& m : messages) n += m.text.find(part) != std::string::npos;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    // Everything, one message a line, for failure output.
    std::string dump() const {
        std::string s;
        for (const Message& m : messages) s += "  @" + std::to_string(m.when) + " " + m.block + ": " + m.text + "\n";
        return s.empty() ? "  (no messages)\n" : s;
    }
    void clear() { messages.clear(); }

    std::vector<Message> messages;
};

}  // namespace sim::test
