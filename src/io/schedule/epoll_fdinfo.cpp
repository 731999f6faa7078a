/*
 * Lists the data words of an epoll set by reading its fdinfo text whole and then parsing it line
 * by line. Either step fails rather than give a partial answer, since a missing token would look
 * like an entry that is gone.
 */
#include "io/schedule/epoll_fdinfo.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace korvane::io {
namespace {

constexpr std::string_view entry_prefix = "tfd:";
constexpr std::string_view data_key = " data:";

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The data word of one entry line; false when it has none that parses.
bool parse_entry(std::string_view line, std::uint64_t* token) noexcept {
    std::size_t at = line.find(data_key);
    if (at == std::string_view::npos) return false;
    std::size_t i = at + data_key.size();
    while (i < line.size() && line[i] == ' ')
        ++i;  // the field is padded
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < line.size() && hex_digit(line[i]) >= 0; ++i, ++digits) {
        // Sixteen digits fill the word, so ffffffffffffffff passes; a seventeenth would shift the
        // top digit out.
        if (digits == 16) return false;  // more than 64 bits
        // Each digit moves the value up four bits: "2a" gives 2, then 2 * 16 + 10 = 42.
        value = value << 4 | static_cast<std::uint64_t>(hex_digit(line[i]));
    }
    // The digits must end at a blank or the line's end, so "12g" is refused instead of read as
    // 0x12.
    if (digits == 0 || (i < line.size() && line[i] != ' ' && line[i] != '\t')) return false;
    *token = value;
    return true;
}

}  // namespace

bool parse_epoll_fdinfo_tokens(std::string_view text, std::vector<std::uint64_t>& tokens) noexcept {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;  // cut short
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (!line.starts_with(entry_prefix)) continue;  // the file's own fields
        std::uint64_t token = 0;
        if (!parse_entry(line, &token)) return false;
        // Tokens found before a bad line stay in the vector, so its contents count only when the
        // result is true.
        tokens.push_back(token);
    }
    return true;
}

bool read_epoll_tokens(int epoll_fd, std::vector<std::uint64_t>& tokens) noexcept {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", epoll_fd);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    bool whole = false;
    for (;;) {
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Only a read of zero bytes marks the end of the listing; an error leaves the text
            // incomplete.
            whole = n == 0;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    (void)::close(fd);
    return whole && parse_epoll_fdinfo_tokens(text, tokens);
}

}  // namespace korvane::io
