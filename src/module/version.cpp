#include "module/version.hpp"

#include <mutex>
#include <utility>

namespace korvane::module {

std::string python_version_of(std::string_view version) {
    static constexpr std::pair<std::string_view, std::string_view> rules[] = {
        {"-alpha.", "a"}, {"-alpha", "a"}, {"-beta.", "b"},
        {"-beta", "b"},   {"-rc.", "rc"},  {"-rc", "rc"},
    };
    std::string text(version);
    for (const auto& [pattern, replacement] : rules) {
        std::string out;
        std::size_t pos = 0;
        for (std::size_t hit; (hit = text.find(pattern, pos)) != std::string::npos;
             pos = hit + pattern.size()) {
            out.append(text, pos, hit - pos);
            out.append(replacement);
        }
        out.append(text, pos, std::string::npos);
        text = std::move(out);
    }
    return text;
}

const std::string& python_version() noexcept {
    // A function-local static is a run-once cell; the version text is tiny,
    // so the cell is filled without releasing the interpreter.
    static const std::string text = python_version_of(package_version);
    return text;
}

}  // namespace korvane::module
