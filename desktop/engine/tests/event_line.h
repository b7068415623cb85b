#pragma once
// One event line the engine wrote on standard output, with its members found by name. Enough
// for the flat lines the end-to-end tests read (deck, meter, error); not a JSON reader.

#include <cmath>
#include <string>

namespace engine_tests {

struct Line {
    std::string text;

    // The text member `name`, or empty when the line has none.
    [[nodiscard]] std::string word(const std::string& name) const {
        const auto at = text.find("\"" + name + "\":\"");
        if (at == std::string::npos) { return {}; }
        const auto start = at + name.size() + 4;
        return text.substr(start, text.find('"', start) - start);
    }
    // The number member `name`, or NaN when the line has none.
    [[nodiscard]] double number(const std::string& name) const {
        const auto at = text.find("\"" + name + "\":");
        return at == std::string::npos ? std::nan("") : std::stod(text.substr(at + name.size() + 3));
    }
    // Whether the boolean member `name` is true.
    [[nodiscard]] bool flag(const std::string& name) const {
        return text.find("\"" + name + "\":true") != std::string::npos;
    }
};

}  // namespace engine_tests
