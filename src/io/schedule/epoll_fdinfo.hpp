// What an epoll set holds, as the kernel lists it in /proc/self/fdinfo/<fd>:
// one line per entry, "tfd: <number> events: <hex> data: <hex> ...". Used to
// learn whether any entry still carries a record's token. Python-free; any
// thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::io {

// Appends the data word of every entry line in `text` to `tokens`. False
// (with `tokens` in an unspecified state) when the text is not a whole
// listing: an entry line without a data word that parses as hexadecimal, or
// a last line without its newline, as a short read would leave it.
bool parse_epoll_fdinfo_tokens(std::string_view text, std::vector<std::uint64_t>& tokens) noexcept;

// Reads and parses the listing of `epoll_fd` into `tokens`; false when it
// cannot be read whole or does not parse.
bool read_epoll_tokens(int epoll_fd, std::vector<std::uint64_t>& tokens) noexcept;

}  // namespace korvane::io
